// A recorder and a player as sparse devices of those kinds behave, built on the test sparse
// device: they register with the types "Recorder" and "Playback", keep what they were told (status,
// archive, the other devices' pipes) and answer the server's recording and playback commands from
// it. A test may make the next commands fail with an error text of the device.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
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

// What the two kinds share: the device and its state.
class TestRecordingDevice {
public:
    TestSparseDevice& Device() { return device; }
    RecordingDeviceState State() const;
    // Sets the state as if the device had been told so.
    void SetState(const RecordingDeviceState& state);

protected:
    TestRecordingDevice(TestClient& client, const std::string& name, const std::string& type)
        : device(client, name, type) {}

    // Answers the request type from the state (answer type name and payload).
    using Respond = std::function<std::pair<std::string, std::string>(RecordingDeviceState&, const std::string&)>;
    void Answer(const std::string& requestType, Respond respond);

private:
    mutable std::mutex mutex;
    RecordingDeviceState state;
    // Last: it goes first, ending its thread before what the answers read is gone.
    TestSparseDevice device;
};

class TestRecorder : public TestRecordingDevice {
public:
    TestRecorder(TestClient& client, const std::string& name);
};

class TestPlayer : public TestRecordingDevice {
public:
    // What the player reports for a loaded archive.
    static constexpr int64_t kDuration = 90210;
    static constexpr bool kLoop = true;

    TestPlayer(TestClient& client, const std::string& name);
};

}  // namespace testclient
