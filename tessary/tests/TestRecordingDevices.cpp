#include "TestRecordingDevices.h"

#include <utility>

#include "playbackcommands.pb.h"
#include "recordercommands.pb.h"

namespace testclient {

namespace {

using Answer = std::pair<std::string, std::string>;

Answer AnswerWith(const google::protobuf::MessageLite& message) {
    return {message.GetTypeName(), message.SerializePartialAsString()};
}

template <typename Error>
Answer Refuse(const std::string& text) {
    Error error;
    error.set_message(text);
    return AnswerWith(error);
}

template <typename Command>
Command Parse(const std::string& payload) {
    Command command;
    command.ParseFromString(payload);
    return command;
}

}  // namespace

TestRecorder::TestRecorder(TestClient& client, const std::string& name) : device(client, name, "Recorder") {
    device.SetResponder("qz.sd.GetRecordingStatus", [this](const std::string&) {
        std::lock_guard<std::mutex> lock(mutex);
        qz::sd::GetRecordingStatus::Reply reply;
        reply.set_status(static_cast<qz::sd::GetRecordingStatus::RecordingStatus>(state.status));
        return AnswerWith(reply);
    });
    device.SetResponder("qz.sd.GetRecordingArchivePath", [this](const std::string&) {
        std::lock_guard<std::mutex> lock(mutex);
        qz::sd::GetRecordingArchivePath::Reply reply;
        reply.set_archive_path(state.archivePath);
        return AnswerWith(reply);
    });
    device.SetResponder("qz.sd.StartRecordingArchive", [this](const std::string& payload) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!state.refusal.empty()) {
            return Refuse<qz::sd::StartRecordingArchive::Error>(state.refusal);
        }
        auto command = Parse<qz::sd::StartRecordingArchive>(payload);
        state.status = 2;
        state.archivePath = command.archive_path();
        state.pipes.assign(command.pipes().begin(), command.pipes().end());
        return AnswerWith(qz::sd::StartRecordingArchive::Reply());
    });
    device.SetResponder("qz.sd.StopRecordingArchive", [this](const std::string&) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!state.refusal.empty()) {
            return Refuse<qz::sd::StopRecordingArchive::Error>(state.refusal);
        }
        qz::sd::StopRecordingArchive::Reply reply;
        reply.set_stopped(state.status == 2);
        if (state.status == 2) {
            reply.add_archive_paths(state.archivePath);
        }
        state.status = 1;
        return AnswerWith(reply);
    });
}

RecordingDeviceState TestRecorder::State() const {
    std::lock_guard<std::mutex> lock(mutex);
    return state;
}

void TestRecorder::SetState(const RecordingDeviceState& newState) {
    std::lock_guard<std::mutex> lock(mutex);
    state = newState;
}

TestPlayer::TestPlayer(TestClient& client, const std::string& name) : device(client, name, "Playback") {
    device.SetResponder("qz.sd.GetPlaybackStatus", [this](const std::string&) {
        std::lock_guard<std::mutex> lock(mutex);
        qz::sd::GetPlaybackStatus::Reply reply;
        reply.set_status(static_cast<qz::sd::GetPlaybackStatus::PlaybackStatus>(state.status));
        return AnswerWith(reply);
    });
    device.SetResponder("qz.sd.GetPlaybackArchivePath", [this](const std::string&) {
        std::lock_guard<std::mutex> lock(mutex);
        qz::sd::GetPlaybackArchivePath::Reply reply;
        reply.set_archive_path(state.archivePath);
        return AnswerWith(reply);
    });
    // Loading and starting answer alike: the archive, its duration and whether it loops.
    auto loaded = [this](const std::string& path) {
        state.archivePath = path;
        qz::sd::StartPlaybackArchive::Reply reply;
        reply.set_archive_path(path);
        reply.mutable_archive_time()->set_value(kDuration);
        reply.set_archive_flag(kLoop);
        return reply;
    };
    device.SetResponder("qz.sd.LoadPlaybackArchive", [this, loaded](const std::string& payload) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!state.refusal.empty()) {
            return Refuse<qz::sd::LoadPlaybackArchive::Error>(state.refusal);
        }
        state.status = 3;
        qz::sd::StartPlaybackArchive::Reply reply = loaded(Parse<qz::sd::LoadPlaybackArchive>(payload).archive_path());
        // The same fields under the load reply's name.
        return Answer{qz::sd::LoadPlaybackArchive::Reply().GetTypeName(), reply.SerializePartialAsString()};
    });
    device.SetResponder("qz.sd.StartPlaybackArchive", [this, loaded](const std::string& payload) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!state.refusal.empty()) {
            return Refuse<qz::sd::StartPlaybackArchive::Error>(state.refusal);
        }
        auto command = Parse<qz::sd::StartPlaybackArchive>(payload);
        state.status = 2;
        state.pipes.assign(command.pipes().begin(), command.pipes().end());
        return AnswerWith(loaded(command.archive_path()));
    });
    device.SetResponder("qz.sd.StopPlaybackArchive", [this](const std::string&) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!state.refusal.empty()) {
            return Refuse<qz::sd::StopPlaybackArchive::Error>(state.refusal);
        }
        qz::sd::StopPlaybackArchive::Reply reply;
        reply.set_stopped(state.status == 2);
        state.status = 3;
        return AnswerWith(reply);
    });
    device.SetResponder("qz.sd.UnloadPlaybackArchive", [this](const std::string&) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!state.refusal.empty()) {
            return Refuse<qz::sd::UnloadPlaybackArchive::Error>(state.refusal);
        }
        qz::sd::UnloadPlaybackArchive::Reply reply;
        reply.set_archive_path(state.archivePath);
        reply.set_unloaded(!state.archivePath.empty());
        state.status = 1;
        state.archivePath.clear();
        return AnswerWith(reply);
    });
}

RecordingDeviceState TestPlayer::State() const {
    std::lock_guard<std::mutex> lock(mutex);
    return state;
}

void TestPlayer::SetState(const RecordingDeviceState& newState) {
    std::lock_guard<std::mutex> lock(mutex);
    state = newState;
}

}  // namespace testclient
