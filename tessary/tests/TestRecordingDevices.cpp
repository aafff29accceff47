/*
 * Gives recorder and player test devices request handlers that read and change one
 * RecordingDeviceState. Answer wraps each handler as a responder of the underlying sparse device,
 * so handlers run on the device's serving thread under the mutex that State and SetState also
 * take. A handler first checks state.refusal and, when it is set, answers with that request's own
 * Error type. Otherwise it parses the command, updates status, archivePath and pipes, and answers
 * with the serialized Reply. Status 2 marks a running recording or playback, because each stop
 * handler tests for it.
 */
#include "TestRecordingDevices.h"

#include "playbackcommands.pb.h"
#include "recordercommands.pb.h"

namespace testclient {

namespace {

using Answered = std::pair<std::string, std::string>;

// The partial serializer still yields bytes for a reply that lacks required fields. The type name
// goes with the payload so the endpoint can label the answer.
Answered AnswerWith(const google::protobuf::MessageLite& message) {
    return {message.GetTypeName(), message.SerializePartialAsString()};
}

template <typename Error>
Answered Refuse(const std::string& text) {
    Error error;
    error.set_message(text);
    return AnswerWith(error);
}

template <typename Command>
Command Parse(const std::string& payload) {
    Command command;
    // The parse result is ignored, so a malformed payload gives a default or partly filled
    // command, for example an empty archive_path.
    command.ParseFromString(payload);
    return command;
}

// Loading and starting playback answer alike: the archive, its duration and whether it loops.
template <typename Reply>
Answered Loaded(RecordingDeviceState& state, const std::string& path) {
    // Loaded also stores the path in the state, which is why a later GetPlaybackArchivePath
    // returns it.
    state.archivePath = path;
    Reply reply;
    reply.set_archive_path(path);
    reply.mutable_archive_time()->set_value(TestPlayer::kDuration);
    reply.set_archive_flag(TestPlayer::kLoop);
    return AnswerWith(reply);
}

}  // namespace

// Returns a copy taken under the lock, because handlers change the state on the device's thread.
RecordingDeviceState TestRecordingDevice::State() const {
    std::lock_guard<std::mutex> lock(mutex);
    return state;
}

void TestRecordingDevice::SetState(const RecordingDeviceState& newState) {
    std::lock_guard<std::mutex> lock(mutex);
    state = newState;
}

void TestRecordingDevice::Answer(const std::string& requestType, Respond respond) {
    // The lock is held for the whole handler, so its read-modify-write of the state cannot
    // interleave with SetState or State on the test thread.
    device.SetResponder(requestType, [this, respond](const std::string& payload) {
        std::lock_guard<std::mutex> lock(mutex);
        return respond(state, payload);
    });
}

TestRecorder::TestRecorder(TestClient& client, const std::string& name)
    : TestRecordingDevice(client, name, "Recorder") {
    Answer("qz.sd.GetRecordingStatus", [](RecordingDeviceState& state, const std::string&) {
        qz::sd::GetRecordingStatus::Reply reply;
        // The plain cast requires the numbers in state.status to match the enum's values.
        reply.set_status(static_cast<qz::sd::GetRecordingStatus::RecordingStatus>(state.status));
        return AnswerWith(reply);
    });
    Answer("qz.sd.GetRecordingArchivePath", [](RecordingDeviceState& state, const std::string&) {
        qz::sd::GetRecordingArchivePath::Reply reply;
        reply.set_archive_path(state.archivePath);
        return AnswerWith(reply);
    });
    Answer("qz.sd.StartRecordingArchive", [](RecordingDeviceState& state, const std::string& payload) {
        // The refusal is checked before anything else, so a refused command leaves the state as it
        // was.
        if (!state.refusal.empty()) {
            return Refuse<qz::sd::StartRecordingArchive::Error>(state.refusal);
        }
        auto command = Parse<qz::sd::StartRecordingArchive>(payload);
        state.status = 2;
        state.archivePath = command.archive_path();
        state.pipes.assign(command.pipes().begin(), command.pipes().end());
        return AnswerWith(qz::sd::StartRecordingArchive::Reply());
    });
    Answer("qz.sd.StopRecordingArchive", [](RecordingDeviceState& state, const std::string&) {
        if (!state.refusal.empty()) {
            return Refuse<qz::sd::StopRecordingArchive::Error>(state.refusal);
        }
        qz::sd::StopRecordingArchive::Reply reply;
        // Stopping with status 2 gives stopped true plus the archive path. Stopping again, now at
        // status 1, gives stopped false and no paths.
        reply.set_stopped(state.status == 2);
        if (state.status == 2) {
            reply.add_archive_paths(state.archivePath);
        }
        state.status = 1;
        return AnswerWith(reply);
    });
}

TestPlayer::TestPlayer(TestClient& client, const std::string& name) : TestRecordingDevice(client, name, "Playback") {
    Answer("qz.sd.GetPlaybackStatus", [](RecordingDeviceState& state, const std::string&) {
        qz::sd::GetPlaybackStatus::Reply reply;
        reply.set_status(static_cast<qz::sd::GetPlaybackStatus::PlaybackStatus>(state.status));
        return AnswerWith(reply);
    });
    Answer("qz.sd.GetPlaybackArchivePath", [](RecordingDeviceState& state, const std::string&) {
        qz::sd::GetPlaybackArchivePath::Reply reply;
        reply.set_archive_path(state.archivePath);
        return AnswerWith(reply);
    });
    // Loaded is status 3: not playing, with an archive.
    Answer("qz.sd.LoadPlaybackArchive", [](RecordingDeviceState& state, const std::string& payload) {
        if (!state.refusal.empty()) {
            return Refuse<qz::sd::LoadPlaybackArchive::Error>(state.refusal);
        }
        state.status = 3;
        // Load sets status 3 even when a playback was running. Loaded then records the new path.
        return Loaded<qz::sd::LoadPlaybackArchive::Reply>(state, Parse<qz::sd::LoadPlaybackArchive>(payload).archive_path());
    });
    Answer("qz.sd.StartPlaybackArchive", [](RecordingDeviceState& state, const std::string& payload) {
        if (!state.refusal.empty()) {
            return Refuse<qz::sd::StartPlaybackArchive::Error>(state.refusal);
        }
        auto command = Parse<qz::sd::StartPlaybackArchive>(payload);
        state.status = 2;
        state.pipes.assign(command.pipes().begin(), command.pipes().end());
        return Loaded<qz::sd::StartPlaybackArchive::Reply>(state, command.archive_path());
    });
    Answer("qz.sd.StopPlaybackArchive", [](RecordingDeviceState& state, const std::string&) {
        if (!state.refusal.empty()) {
            return Refuse<qz::sd::StopPlaybackArchive::Error>(state.refusal);
        }
        qz::sd::StopPlaybackArchive::Reply reply;
        reply.set_stopped(state.status == 2);
        // Stopping playback drops to status 3 rather than 1, so the archive stays loaded and its
        // path stays reported.
        state.status = 3;
        return AnswerWith(reply);
    });
    Answer("qz.sd.UnloadPlaybackArchive", [](RecordingDeviceState& state, const std::string&) {
        if (!state.refusal.empty()) {
            return Refuse<qz::sd::UnloadPlaybackArchive::Error>(state.refusal);
        }
        qz::sd::UnloadPlaybackArchive::Reply reply;
        reply.set_archive_path(state.archivePath);
        // unloaded is false when no archive was loaded. Either way the status returns to 1 and the
        // path is cleared.
        reply.set_unloaded(!state.archivePath.empty());
        state.status = 1;
        state.archivePath.clear();
        return AnswerWith(reply);
    });
}

}  // namespace testclient
