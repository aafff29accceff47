// Front-end requests on recording and playback, against the real server with test recorders and
// players: status and archive-path queries, start and stop of recording, load, start, stop and
// unload of playback, the devices' own refusals, and devices that do not answer.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TestClient.h"
#include "TestRecordingDevices.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "playbackcommands.pb.h"
#include "recordercommands.pb.h"
#include "sparsedevicerequests.pb.h"
#include "tsy.pb.h"
#include "tsyrequests.pb.h"

namespace {

using testclient::RecordingDeviceState;
using testclient::TestClient;
using testclient::TestPlayer;
using testclient::TestRecordingDevice;
using testclient::TestRecorder;
using testclient::TestServer;
using testclient::TestSparseDevice;
using testsupport::Occurrences;

// Name to status, from the parallel lists of a status reply.
template <typename Reply>
std::map<std::string, int> Statuses(const Reply& reply) {
    // Pairs names with statuses by index; the loop stops at the shorter list, so a mismatched
    // reply fails the size check but never reads past an end. A repeated name keeps its last
    // status.
    std::map<std::string, int> statuses;
    EXPECT_EQ(reply.device_names_size(), reply.statuses_size());
    for (int i = 0; i < reply.device_names_size() && i < reply.statuses_size(); ++i) {
        // Cast to int so the tests can compare with plain numbers such as {"rec-a", 1}.
        statuses[reply.device_names(i)] = static_cast<int>(reply.statuses(i));
    }
    return statuses;
}

// Name to archive path, from the parallel lists of a path reply.
template <typename Reply>
std::map<std::string, std::string> Paths(const Reply& reply) {
    // Same pairing as Statuses, for archive paths; a repeated name keeps its last path.
    std::map<std::string, std::string> paths;
    EXPECT_EQ(reply.device_names_size(), reply.archive_paths_size());
    for (int i = 0; i < reply.device_names_size() && i < reply.archive_paths_size(); ++i) {
        paths[reply.device_names(i)] = reply.archive_paths(i);
    }
    return paths;
}

template <typename Request>
Request Named(const std::string& name) {
    // An empty name leaves device_name unset, which makes the request unnamed: Named<Status>("")
    // is the same as Status().
    Request request;
    if (!name.empty()) {
        request.set_device_name(name);
    }
    return request;
}

template <typename Request>
Request Archive(const std::string& path, const std::string& name = "") {
    // With the default empty name the request names no device, so the server picks the device or
    // acts on all of them.
    Request request = Named<Request>(name);
    request.set_archive_path(path);
    return request;
}

class FrontendRecordingRequestTest : public ::testing::Test {
protected:
    // Each test gets its own server; the client is made only after Start, because it needs the
    // server's address.
    void SetUp() override {
        ASSERT_TRUE(server.Start({"-P", "0"})) << server.ReadStderr();
        client = std::make_unique<TestClient>(server.GetAddressText());
    }

    template <typename Answer, typename Request>
    Answer Ask(const Request& request) {
        Answer answer;
        // gtest evaluates the streamed message only when the check fails, so RequestError is
        // called only then. On failure the default-constructed answer is returned.
        EXPECT_TRUE(client->Request(request, answer)) << request.GetTypeName() << " " << client->RequestError(request);
        return answer;
    }

    // The text of the request's own error.
    template <typename Request>
    std::string Refusal(const Request& request) {
        // Expects the request's own Error type as the answer; any other answer fails inside Ask,
        // and the message is then empty.
        return Ask<typename Request::Error>(request).message();
    }

    TestServer server;
    std::unique_ptr<TestClient> client;
};

// Two recorders, a player and a plain device: status and path queries, named and unnamed starts
// and stops, and refusals passed on or logged.
TEST_F(FrontendRecordingRequestTest, RecordersAreQueriedStartedAndStopped) {
    TestRecorder first(*client, "rec-a");
    TestRecorder second(*client, "rec-b");
    TestPlayer player(*client, "player");
    TestSparseDevice other(*client, "other");
    for (TestSparseDevice* device : {&first.Device(), &second.Device(), &player.Device(), &other}) {
        ASSERT_TRUE(device->Register());
    }
    using Status = qz::tsy::GetRecordingStatus;
    using Path = qz::tsy::GetRecordingArchivePath;

    // Only recorders are listed; both report 1 before any recording.
    EXPECT_EQ(Statuses(Ask<Status::Reply>(Status())), (std::map<std::string, int>{{"rec-a", 1}, {"rec-b", 1}}));
    // A name that no recorder has, even when another kind of device has it.
    EXPECT_EQ(Statuses(Ask<Status::Reply>(Named<Status>("player"))), (std::map<std::string, int>{{"player", 5}}));
    // An unknown name is still listed, with status 5.
    EXPECT_EQ(Statuses(Ask<Status::Reply>(Named<Status>("ghost"))), (std::map<std::string, int>{{"ghost", 5}}));
    EXPECT_EQ(Paths(Ask<Path::Reply>(Path())), (std::map<std::string, std::string>{{"rec-a", ""}, {"rec-b", ""}}));
    // Unlike the status query, the path query leaves an unknown name out entirely.
    EXPECT_EQ(Ask<Path::Reply>(Named<Path>("ghost")).device_names_size(), 0);

    // The named recorder starts, learning where every other device is; the path is passed as given.
    Ask<qz::tsy::StartRecording::Reply>(Archive<qz::tsy::StartRecording>("../b/take 1.arch", "rec-b"));
    // Read from the recorder itself: the server sent it the path and the other devices' addresses.
    RecordingDeviceState recording = second.State();
    EXPECT_EQ(recording.status, 2);
    EXPECT_EQ(recording.archivePath, "../b/take 1.arch");
    std::map<std::string, std::string> pipes;
    for (const auto& pipe : recording.pipes) {
        pipes[pipe.device_name()] = pipe.address();
    }
    // Every other registered device appears with its own address; rec-b is not told about itself.
    EXPECT_EQ(pipes, (std::map<std::string, std::string>{{"rec-a", first.Device().GetAddressText()},
                                                         {"player", player.Device().GetAddressText()},
                                                         {"other", other.GetAddressText()}}));
    // A recorder already at status 2 refuses a second start.
    EXPECT_EQ(Refusal(Archive<qz::tsy::StartRecording>("again.arch", "rec-b")),
              "Recorder Sparse Device is not ready to record");
    // Unnamed: the first idle recorder, which is the other one; then none is left.
    Ask<qz::tsy::StartRecording::Reply>(Archive<qz::tsy::StartRecording>("a.arch"));
    // The unnamed start went to rec-a, the only recorder not yet recording.
    EXPECT_EQ(first.State().archivePath, "a.arch");
    // With both recorders recording, an unnamed start finds none.
    EXPECT_EQ(Refusal(Archive<qz::tsy::StartRecording>("c.arch")), "Recorder Sparse Device is not ready to record");
    EXPECT_EQ(Statuses(Ask<Status::Reply>(Status())), (std::map<std::string, int>{{"rec-a", 2}, {"rec-b", 2}}));
    EXPECT_EQ(Paths(Ask<Path::Reply>(Named<Path>("rec-b"))),
              (std::map<std::string, std::string>{{"rec-b", "../b/take 1.arch"}}));

    using Stop = qz::tsy::StopRecording;
    // A named device that does not record stops nothing, whatever its kind.
    EXPECT_EQ(Ask<Stop::Reply>(Named<Stop>("other")).archive_paths_size(), 0);
    // An unknown name is refused, while the plain device above got an empty reply.
    EXPECT_EQ(Refusal(Named<Stop>("ghost")), "Recorder Sparse Device not currently recording");
    Stop::Reply stopped = Ask<Stop::Reply>(Named<Stop>("rec-b"));
    ASSERT_EQ(stopped.archive_paths_size(), 1);
    // Stopping returns the path the recorder was recording to, and the recorder goes back to
    // status 1.
    EXPECT_EQ(stopped.archive_paths(0), "../b/take 1.arch");
    EXPECT_EQ(second.State().status, 1);

    // The recorder's own refusal: passed on when it was named, a warning when all were stopped.
    RecordingDeviceState refusing = first.State();
    refusing.refusal = "disk full";
    first.SetState(refusing);
    EXPECT_EQ(Refusal(Named<Stop>("rec-a")), "disk full");
    // The unnamed stop reaches rec-a, which refuses, and rec-b, which is not recording, so no path
    // comes back; rec-a's refusal appears only in the log.
    EXPECT_EQ(Ask<Stop::Reply>(Stop()).archive_paths_size(), 0);
    EXPECT_TRUE(server.WaitForStderr("error received from rec-a when stopping recording, skipping device"));
    RecordingDeviceState full = second.State();
    full.refusal = "no space left";
    second.SetState(full);
    // A refusal on start is passed on the same way as one on stop.
    EXPECT_EQ(Refusal(Archive<qz::tsy::StartRecording>("d.arch", "rec-b")), "no space left");
    // With the refusal cleared, rec-a stops normally and returns its path.
    refusing.refusal.clear();
    first.SetState(refusing);
    stopped = Ask<Stop::Reply>(Stop());
    ASSERT_EQ(stopped.archive_paths_size(), 1);
    EXPECT_EQ(stopped.archive_paths(0), "a.arch");
}

// Two players and a recorder: load, start, stop and unload, named and unnamed, plus the players'
// own refusals.
TEST_F(FrontendRecordingRequestTest, PlayersLoadPlayStopAndUnload) {
    using Status = qz::tsy::GetPlaybackStatus;
    using Path = qz::tsy::GetPlaybackArchivePath;
    Status::Reply none = Ask<Status::Reply>(Status());
    // Before any player registers, both lists are empty.
    EXPECT_EQ(none.device_names_size() + none.statuses_size(), 0);

    TestPlayer first(*client, "play-a");
    TestPlayer second(*client, "play-b");
    TestRecorder recorder(*client, "recorder");
    for (TestSparseDevice* device : {&first.Device(), &second.Device(), &recorder.Device()}) {
        ASSERT_TRUE(device->Register());
    }

    // Loading: the device's name, then what the device answered.
    qz::tsy::LoadPlaybackArchive::Reply loaded =
        Ask<qz::tsy::LoadPlaybackArchive::Reply>(Archive<qz::tsy::LoadPlaybackArchive>("/data/walk.arch", "play-b"));
    EXPECT_EQ(loaded.device_name(), "play-b");
    EXPECT_EQ(loaded.archive_path(), "/data/walk.arch");
    // Duration and loop are the values the test player answers with, passed through by the server.
    EXPECT_EQ(loaded.duration().value(), TestPlayer::kDuration);
    EXPECT_EQ(loaded.loop(), TestPlayer::kLoop);
    // A loaded player reports 3.
    EXPECT_EQ(second.State().status, 3);
    // A recorder is no player, so its playback status is 5, like an unknown name.
    EXPECT_EQ(Statuses(Ask<Status::Reply>(Named<Status>("recorder"))), (std::map<std::string, int>{{"recorder", 5}}));

    // play-a is started without loading first; the reply carries the path and duration.
    qz::tsy::StartPlayback::Reply playing =
        Ask<qz::tsy::StartPlayback::Reply>(Archive<qz::tsy::StartPlayback>("/data/run.arch", "play-a"));
    EXPECT_EQ(playing.device_name(), "play-a");
    EXPECT_EQ(playing.archive_path(), "/data/run.arch");
    EXPECT_EQ(playing.duration().value(), TestPlayer::kDuration);
    std::map<std::string, std::string> pipes;
    for (const auto& pipe : first.State().pipes) {
        pipes[pipe.device_name()] = pipe.address();
    }
    // As with recording, the started player learns every other device's address, but not its own.
    EXPECT_EQ(pipes, (std::map<std::string, std::string>{{"play-b", second.Device().GetAddressText()},
                                                         {"recorder", recorder.Device().GetAddressText()}}));
    // While playing (status 2), play-a refuses both a new start and a load.
    EXPECT_EQ(Refusal(Archive<qz::tsy::StartPlayback>("x.arch", "play-a")), "Playback Sparse Device is not ready to play");
    EXPECT_EQ(Refusal(Archive<qz::tsy::LoadPlaybackArchive>("x.arch", "play-a")),
              "Playback Sparse Device is not ready to load");
    EXPECT_EQ(Statuses(Ask<Status::Reply>(Status())), (std::map<std::string, int>{{"play-a", 2}, {"play-b", 3}}));
    EXPECT_EQ(Paths(Ask<Path::Reply>(Path())),
              (std::map<std::string, std::string>{{"play-a", "/data/run.arch"}, {"play-b", "/data/walk.arch"}}));

    using Stop = qz::tsy::StopPlayback;
    using Unload = qz::tsy::UnloadPlaybackArchive;
    // Only a playing device is stopped or unloaded.
    Stop::Reply notStopped = Ask<Stop::Reply>(Named<Stop>("play-b"));
    // has_stopped shows the server sent an explicit false, not an absent field, for the loaded but
    // not playing play-b.
    ASSERT_TRUE(notStopped.has_stopped());
    EXPECT_FALSE(notStopped.stopped());
    Unload::Reply notUnloaded = Ask<Unload::Reply>(Named<Unload>("play-b"));
    ASSERT_TRUE(notUnloaded.has_unloaded());
    EXPECT_FALSE(notUnloaded.unloaded());
    // Not unloaded: play-b still holds its archive.
    EXPECT_EQ(second.State().archivePath, "/data/walk.arch");
    EXPECT_EQ(Refusal(Named<Stop>("ghost")), "Playback Sparse Device not currently playing");
    EXPECT_EQ(Refusal(Named<Unload>("ghost")), "Playback Sparse Device not currently playing");
    // The unnamed stop stops play-a, which goes back to 3, the loaded status.
    EXPECT_TRUE(Ask<Stop::Reply>(Stop()).stopped());
    EXPECT_EQ(first.State().status, 3);
    // With nothing playing, the next unnamed stop reports false.
    EXPECT_FALSE(Ask<Stop::Reply>(Stop()).stopped());

    Ask<qz::tsy::StartPlayback::Reply>(Archive<qz::tsy::StartPlayback>("/data/run.arch", "play-a"));
    // An unnamed unload reaches the playing play-a and clears its archive path.
    EXPECT_TRUE(Ask<Unload::Reply>(Unload()).unloaded());
    EXPECT_EQ(first.State().archivePath, "");

    // The device's own refusals reach the front end as they are.
    RecordingDeviceState refusing = second.State();
    refusing.refusal = "archive is damaged";
    second.SetState(refusing);
    EXPECT_EQ(Refusal(Archive<qz::tsy::LoadPlaybackArchive>("bad.arch", "play-b")), "archive is damaged");
    EXPECT_EQ(Refusal(Archive<qz::tsy::StartPlayback>("bad.arch", "play-b")), "archive is damaged");
}

// A device that takes a command and never answers costs one device time-out, after which it is
// reported as the request says. The cases share one server, one time-out each.
TEST_F(FrontendRecordingRequestTest, SilentDevicesAreReportedAsNotAnswering) {
    TestRecorder answering(*client, "answering");
    TestSparseDevice silent(*client, "silent", "Recorder");
    // Held for longer than the test: every later request waits behind this one.
    silent.SetDelay("qz.sd.GetRecordingStatus", std::chrono::minutes(5));
    ASSERT_TRUE(answering.Device().Register());
    ASSERT_TRUE(silent.Register());
    qz::sd::RequestStats::Reply stats;
    // Creating the empty stats submessage makes the reply carry the field.
    stats.mutable_stats();
    answering.Device().SetAnswer("qz.sd.RequestStats", stats);

    using Status = qz::tsy::GetRecordingStatus;
    // The silent device is reported as 4 after its time-out; the answering one reports 1 as usual.
    EXPECT_EQ(Statuses(Ask<Status::Reply>(Status())), (std::map<std::string, int>{{"answering", 1}, {"silent", 4}}));

    qz::tsy::GetDeviceStats request;
    request.add_device_names("answering");
    request.add_device_names("silent");
    // One silent device fails the whole stats request, and the error names it.
    EXPECT_EQ(Refusal(request), "failed to retrieve stats from sparse device 'silent'");
}

// Commands that do not reach their device: a device that answers a command with the generic error.
TEST_F(FrontendRecordingRequestTest, CommandsThatCannotReachTheirDeviceAreRefused) {
    // A plain device registered as a Recorder, with canned answers: a status that lets a start be
    // sent, then the generic error instead of the command's own reply.
    TestSparseDevice brokenRecorder(*client, "broken-recorder", "Recorder");
    qz::sd::GetRecordingStatus::Reply idle;
    idle.set_status(qz::sd::GetRecordingStatus::RECORDING_STATUS_1);
    brokenRecorder.SetAnswer("qz.sd.GetRecordingStatus", idle);
    qz::tsy::Error generic;
    generic.set_message("not now");
    // A generic qz::tsy::Error as the answer to the command itself.
    brokenRecorder.SetAnswer("qz.sd.StartRecordingArchive", generic);
    TestSparseDevice brokenPlayer(*client, "broken-player", "Playback");
    // The player claims to be playing, so a stop is sent to it and gets the generic error.
    qz::sd::GetPlaybackStatus::Reply playing;
    playing.set_status(qz::sd::GetPlaybackStatus::PLAYBACK_STATUS_PLAYING);
    brokenPlayer.SetAnswer("qz.sd.GetPlaybackStatus", playing);
    brokenPlayer.SetAnswer("qz.sd.StopPlaybackArchive", generic);
    ASSERT_TRUE(brokenRecorder.Register());
    ASSERT_TRUE(brokenPlayer.Register());

    // The generic error is not passed on; the caller gets the "failed to send command" text for
    // its device kind.
    EXPECT_EQ(Refusal(Archive<qz::tsy::StartRecording>("a.arch", "broken-recorder")),
              "failed to send command to Recorder Sparse Device");
    EXPECT_EQ(Refusal(Named<qz::tsy::StopPlayback>("broken-player")), "failed to send command to Playback Sparse Device");
    // An unnamed stop reports false, and the failure appears only in the log.
    EXPECT_FALSE(Ask<qz::tsy::StopPlayback::Reply>(qz::tsy::StopPlayback()).stopped());
    EXPECT_TRUE(server.WaitForStderr("error received from broken-player when stopping playback, failed to send message"));
}

// A device the server holds no request/reply address for cannot be told anything: a recorder or
// player that starts is told about every other device but that one.
TEST_F(FrontendRecordingRequestTest, DevicesWithoutAddressAreLeftOutOfWhatAStartTells) {
    // Registered by a raw request with an empty address, so the server holds no request/reply
    // address for this device.
    qz::tsy::RegisterSparseDevice registration;
    registration.mutable_description()->set_name("nowhere");
    registration.mutable_description()->set_type("Generic");
    registration.mutable_description()->set_label("");
    registration.mutable_description()->set_device_application_id(0);
    registration.mutable_description()->set_sdk_application_id(0);
    registration.set_address("");
    // The registration itself is accepted: Ask expects the normal Reply.
    Ask<qz::tsy::RegisterSparseDevice::Reply>(registration);
    TestRecorder recorder(*client, "recorder");
    TestPlayer player(*client, "player");
    ASSERT_TRUE(recorder.Device().Register());
    ASSERT_TRUE(player.Device().Register());

    Ask<qz::tsy::StartRecording::Reply>(Archive<qz::tsy::StartRecording>("b.arch", "recorder"));
    Ask<qz::tsy::StartPlayback::Reply>(Archive<qz::tsy::StartPlayback>("c.arch", "player"));
    // Each starting device, paired with the one other device it must be told about.
    const std::pair<TestRecordingDevice*, std::string> told[] = {{&recorder, "player"}, {&player, "recorder"}};
    for (const auto& [device, other] : told) {
        const std::vector<qz::sd::SparseDeviceRequestReplyPipe> pipes = device->State().pipes;
        // Exactly one pipe: nowhere is left out, and the device is not told about itself.
        ASSERT_EQ(pipes.size(), 1u) << other;
        EXPECT_EQ(pipes[0].device_name(), other);
    }
    EXPECT_TRUE(server.WaitForStderr("sparse device nowhere has no request/reply address; recorder is not told about it"));
    EXPECT_TRUE(server.WaitForStderr("sparse device nowhere has no request/reply address; player is not told about it"));
    // Asked for directly, the missing address is still an error.
    qz::tsy::GetDeviceRequestReplyAddress address;
    address.set_device_name("nowhere");
    address.set_for_server(false);
    EXPECT_EQ(client->RequestError(address), "sparse device nowhere has no request/reply address");
}

// Every refusal of a recording or playback request is logged as an error, a device's own text
// escaped.
TEST_F(FrontendRecordingRequestTest, RefusalsAreLogged) {
    TestRecorder recorder(*client, "recorder");
    ASSERT_TRUE(recorder.Device().Register());
    RecordingDeviceState refusing = recorder.State();
    // The refusal contains a newline and an escape sequence, which must appear escaped in the log.
    refusing.refusal = "disk full\n\x1b[2J";
    recorder.SetState(refusing);
    struct Case {
        std::function<std::string()> refuse;
        std::string text;
        std::string logged;
    };
    // Lambdas so that each refusal is requested inside the loop, in order, under its own trace.
    const Case cases[] = {
        {[&] { return Refusal(Archive<qz::tsy::StartRecording>("a.arch", "recorder")); }, "disk full\n\x1b[2J",
         "disk full\\n\\x1b[2J"},
        {[&] { return Refusal(Named<qz::tsy::StopRecording>("ghost")); },
         "Recorder Sparse Device not currently recording", "Recorder Sparse Device not currently recording"},
        {[&] { return Refusal(Archive<qz::tsy::LoadPlaybackArchive>("a.arch")); },
         "Playback Sparse Device is not ready to load", "Playback Sparse Device is not ready to load"},
        {[&] { return Refusal(Archive<qz::tsy::StartPlayback>("a.arch")); },
         "Playback Sparse Device is not ready to play", "Playback Sparse Device is not ready to play"},
        {[&] { return Refusal(Named<qz::tsy::StopPlayback>("ghost")); },
         "Playback Sparse Device not currently playing", "Playback Sparse Device not currently playing"},
        {[&] { return Refusal(Named<qz::tsy::UnloadPlaybackArchive>("ghost")); },
         "Playback Sparse Device not currently playing", "Playback Sparse Device not currently playing"},
    };
    // Counts how often each logged text is expected so far, because the last two cases log the
    // same text.
    std::map<std::string, int> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.refuse(), c.text);
        // For example, the "not currently playing" text is logged once by the StopPlayback case
        // and must be there twice after the UnloadPlayback case.
        const int count = ++expected[c.logged];
        // Polls stderr for up to ten seconds; == rather than >= also fails if the same text is
        // logged more often than expected.
        EXPECT_TRUE(testsupport::WaitFor([&] { return Occurrences(server.ReadStderr(), c.logged) == count; },
                                         std::chrono::seconds(10)))
            << server.ReadStderr();
    }
    // The refusal's raw newline never reaches the log; only its escaped form does.
    EXPECT_EQ(server.ReadStderr().find("disk full\n"), std::string::npos);
}

}  // namespace
