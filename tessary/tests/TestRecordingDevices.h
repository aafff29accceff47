// A recorder and a player as sparse devices of those kinds behave, built on the test sparse
// device: they register with the types "Recorder" and "Playback", keep what they were told (status,
// archive, the other devices' pipes) and answer the server's recording and playback commands from
// it. A test may make the next commands fail with an error text of the device.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "TestClient.h"
#include "sparsedevicerequests.pb.h"

namespace testclient {

// The state both kinds keep. Status 1 is idle; 2 records or plays.
struct RecordingDeviceState {
    int status = 1;
    std::string archivePath;
    // The pipes of the other devices from the last start.
    std::vector<qz::sd::SparseDeviceRequestReplyPipe> pipes;
    // When not empty, the state-changing commands are refused with this text.
    std::string refusal;
};

class TestRecorder {
public:
    TestRecorder(TestClient& client, const std::string& name);

    TestSparseDevice& Device() { return device; }
    RecordingDeviceState State() const;
    // Sets the state as if the device had been told so.
    void SetState(const RecordingDeviceState& state);

private:
    mutable std::mutex mutex;
    RecordingDeviceState state;
    // Last: it goes first, ending its thread before what the answers read is gone.
    TestSparseDevice device;
};

class TestPlayer {
public:
    // What the player reports for a loaded archive.
    static constexpr int64_t kDuration = 90210;
    static constexpr bool kLoop = true;

    TestPlayer(TestClient& client, const std::string& name);

    TestSparseDevice& Device() { return device; }
    RecordingDeviceState State() const;
    void SetState(const RecordingDeviceState& state);

private:
    mutable std::mutex mutex;
    RecordingDeviceState state;
    // Last: it goes first, ending its thread before what the answers read is gone.
    TestSparseDevice device;
};

}  // namespace testclient
