// Sending, receiving and request/reply exchanges through MessageUtils against real peers.
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "MessageUtils.h"
#include "RequestPeer.h"
#include "TestPipes.h"
#include "sparsedevicerequests.pb.h"
#include "tsy.pb.h"
#include "tsyrequests.pb.h"

using namespace testpipes;

namespace {

// Answers every request with `answer`.
RequestPeer::Behaviour Answer(const google::protobuf::MessageLite& answer) {
    // The answer is serialised once and its bytes shared by every copy of the returned callable.
    // Each request gets a fresh message with the answer's type name and those bytes, whatever the
    // request held. It is sent with a 1000 ms limit, and the send result is ignored.
    std::shared_ptr<std::string> bytes = std::make_shared<std::string>(answer.SerializeAsString());
    std::string type = answer.GetTypeName();
    return [bytes, type](AMessagePipeRequestReply& pipe, const AMessage&) {
        std::unique_ptr<AMessage> reply = pipe.CreateMessage();
        reply->SetTypeName(type);
        // The reference cast throws std::bad_cast if the pipe's messages are not ZMQMessageBody
        // objects, so this behaviour suits ZeroMQ pipes only.
        dynamic_cast<ZMQMessageBody&>(*reply).GetPayload().rebuild(bytes->data(), bytes->size());
        pipe.SendNext(reply.get(), 1000, nullptr);
    };
}

qz::tsy::Error MakeError(const std::string& text) {
    qz::tsy::Error error;
    error.set_message(text);
    return error;
}

// A request/reply pipe that has lost its context.
class ContextlessPipe : public AMessagePipeRequestReply {
public:
    // Built with a null context, which MessageUtils checks before anything is sent.
    ContextlessPipe() : AMessagePipeRequestReply(nullptr, MessageAddress(), "none") {}
    std::unique_ptr<AMessage> ReceiveNext(int64_t, bool*) override { return nullptr; }
    std::unique_ptr<AMessage> CreateMessage() override { return nullptr; }
    // Counts send attempts so a test can prove none happened; receiving and creating messages
    // always give null.
    bool SendNext(AMessage*, int64_t, bool*) override {
        ++sends;
        return false;
    }
    int sends = 0;
};

}  // namespace

class MessageUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        MessageAddress address = UniqueLoopback("utils");
        server = test.Provider().GetRequestReplyServer(address, "server");
        client = test.Provider().GetRequestReplyClient(address, "client");
        ASSERT_NE(nullptr, server);
        ASSERT_NE(nullptr, client);
    }

    TestContext test;
    AMessagePipeRequestReply* server = nullptr;
    AMessagePipeRequestReply* client = nullptr;
};

TEST_F(MessageUtilsTest, TwoTypeExchangeWithAPeerThatAnswers) {
    qz::tsy::GetLogParameters::Reply answer;
    answer.add_parameters("-V4");
    // RequestPeer answers requests reaching server with the behaviour on its own thread while this
    // thread blocks in SendReceive.
    RequestPeer peer(server, Answer(answer));
    qz::tsy::GetLogParameters::Reply reply;
    // timedOut starts true so the test sees SendReceive clear it.
    bool timedOut = true;
    ASSERT_TRUE(MessageUtils::SendReceive(client, qz::tsy::GetLogParameters(), reply, 5000, &timedOut));
    EXPECT_FALSE(timedOut);
    ASSERT_EQ(1, reply.parameters_size());
    EXPECT_EQ("-V4", reply.parameters(0));
}

TEST_F(MessageUtilsTest, TwoTypeExchangeWithAPeerThatErrsOrAnswersWrongly) {
    LogCapture log;
    {
        // Each block has its own peer, destroyed at the closing brace before the next one serves
        // the same server pipe.
        RequestPeer peer(server, Answer(MakeError("disk on fire")));
        qz::tsy::GetLogParameters::Reply reply;
        EXPECT_FALSE(MessageUtils::SendReceive(client, qz::tsy::GetLogParameters(), reply, 5000));
        // An Error answer makes SendReceive return false and log at level 1 under its own name,
        // and leaves the reply empty.
        LogCapture::Entry entry = log.Find("got protocol error from qz.tsy.GetLogParameters: disk on fire");
        EXPECT_EQ(1, entry.level);
        EXPECT_EQ("MessageUtils::SendReceive", entry.function);
        EXPECT_EQ(0, reply.parameters_size());
    }
    {
        RequestPeer peer(server, Answer(qz::tsy::SetLogParameters::Reply()));
        qz::tsy::GetLogParameters::Reply reply;
        EXPECT_FALSE(MessageUtils::SendReceive(client, qz::tsy::GetLogParameters(), reply, 5000));
        // A reply of the wrong type is refused, and both accepted type names appear in the log.
        EXPECT_TRUE(log.Contains("Unexpected message received, wanted qz.tsy.GetLogParameters.Reply or "
                                 "qz.tsy.Error, got qz.tsy.SetLogParameters.Reply"));
    }
}

TEST_F(MessageUtilsTest, APeerThatNeverAnswers) {
    LogCapture log;
    // Atomics because the behaviour runs on the peer's thread while the test thread reads the
    // count and sets release.
    std::atomic<int> requests{0};
    std::atomic<bool> release{false};
    RequestPeer peer(server, [&](AMessagePipeRequestReply& pipe, const AMessage&) {
        // The post-increment compares the old value, so only the very first request takes this
        // branch.
        if (requests++ == 0) {
            // Hold the first request until the client has given up on it (twice), then answer
            // late: a REP socket must answer before it reads again.
            testsupport::WaitFor([&] { return release.load(); });
            // Answer builds a behaviour that is called at once; the message passed is a fresh one,
            // since the behaviour ignores its argument.
            Answer(MakeError("too late"))(pipe, *pipe.CreateMessage());
        } else {
            Answer(qz::tsy::SetLogParameters::Reply())(pipe, *pipe.CreateMessage());
        }
    });
    qz::tsy::SetLogParameters::Reply reply;
    bool timedOut = false;
    // 100 ms is far shorter than the hold, so this exchange times out and sets the flag along with
    // its log line.
    EXPECT_FALSE(MessageUtils::SendReceive(client, qz::tsy::SetLogParameters(), reply, 100, &timedOut));
    EXPECT_TRUE(timedOut);
    EXPECT_TRUE(log.Contains("timedOut to receive expected reply for qz.tsy.SetLogParameters"));

    // Without a flag: just false, no time-out message.
    log.Clear();
    EXPECT_FALSE(MessageUtils::SendReceive(client, qz::tsy::SetLogParameters(), reply, 100));
    EXPECT_FALSE(log.Contains("timedOut"));
    // Releasing lets the peer send its late Error for the first request before the next exchange
    // begins.
    release = true;

    // The pipe is not wedged: the next exchange gets its own answer, not the late error.
    EXPECT_TRUE(MessageUtils::SendReceive(client, qz::tsy::SetLogParameters(), reply, 5000, &timedOut));
    EXPECT_FALSE(timedOut);
}

TEST_F(MessageUtilsTest, ThreeTypeExchangeTellsReplyFromTypedError) {
    qz::sd::EnableAutomaticStatsCollection request;
    request.set_enable(true);
    {
        qz::sd::EnableAutomaticStatsCollection::Error answer;
        answer.set_message("stats are off");
        RequestPeer peer(server, Answer(answer));
        qz::sd::EnableAutomaticStatsCollection::Reply reply;
        qz::sd::EnableAutomaticStatsCollection::Error error;
        // With three types, a typed error counts as a completed exchange: true is returned and the
        // caller tells the outcomes apart by the error's state.
        ASSERT_TRUE(MessageUtils::SendReceive(client, request, reply, error, 5000));
        EXPECT_TRUE(error.IsInitialized());
        EXPECT_EQ("stats are off", error.message());
    }
    {
        RequestPeer peer(server, Answer(qz::sd::EnableAutomaticStatsCollection::Reply()));
        qz::sd::EnableAutomaticStatsCollection::Reply reply;
        qz::sd::EnableAutomaticStatsCollection::Error error;
        ASSERT_TRUE(MessageUtils::SendReceive(client, request, reply, error, 5000));
        EXPECT_FALSE(error.IsInitialized()) << "only the typed error's required text tells it came";
    }
    {
        // A reply with required fields stays incomplete when the typed error came.
        qz::sd::RequestStats::Error answer;
        answer.set_error("no stats");
        RequestPeer peer(server, Answer(answer));
        qz::sd::RequestStats::Reply reply;
        qz::sd::RequestStats::Error error;
        // The request has no fields set; true comes back although the reply stays incomplete.
        ASSERT_TRUE(MessageUtils::SendReceive(client, qz::sd::RequestStats(), reply, error, 5000));
        EXPECT_FALSE(reply.IsInitialized());
        EXPECT_EQ("no stats", error.error());
    }
    {
        // Where the typed error is the generic one, the caller finds it in its own message.
        RequestPeer peer(server, Answer(MakeError("no such block")));
        qz::tsy::ResizeServerSharedMemory request;
        request.set_name("block");
        request.set_size(10);
        qz::tsy::ResizeServerSharedMemory::Reply reply;
        qz::tsy::Error error;
        ASSERT_TRUE(MessageUtils::SendReceive(client, request, reply, error, 5000));
        // With qz::tsy::Error as the typed error, the generic answer is filled into the caller's
        // error object and the exchange succeeds.
        EXPECT_EQ("no such block", error.message());
    }
    {
        LogCapture log;
        RequestPeer peer(server, Answer(MakeError("generic")));
        qz::sd::EnableAutomaticStatsCollection::Reply reply;
        qz::sd::EnableAutomaticStatsCollection::Error error;
        // When the typed error is a specific type, the generic Error is not accepted: false is
        // returned and a protocol error logged.
        EXPECT_FALSE(MessageUtils::SendReceive(client, request, reply, error, 5000));
        EXPECT_TRUE(log.Contains("got protocol error from qz.sd.EnableAutomaticStatsCollection: generic"));
    }
}

TEST_F(MessageUtilsTest, RefusalsBeforeAnythingIsSent) {
    LogCapture log;
    ContextlessPipe contextless;
    qz::tsy::GetLogParameters::Reply reply;
    // The context check comes before any send, so sends stays 0.
    EXPECT_FALSE(MessageUtils::SendReceive(&contextless, qz::tsy::GetLogParameters(), reply, 100));
    EXPECT_TRUE(log.Contains("messaging context needs to be initialized prior to a Send/Receive"));
    EXPECT_EQ(0, contextless.sends);

    // Each helper refuses a null pipe with its own log text.
    EXPECT_FALSE(MessageUtils::SendError<qz::tsy::Error>(nullptr, "x"));
    EXPECT_TRUE(log.Contains("Message writer for send is nullptr"));
    EXPECT_FALSE(MessageUtils::SendEvent(nullptr, 0, "", qz::tsy::Error(), 100));
    EXPECT_TRUE(log.Contains("Message sender for send is nullptr"));
    EXPECT_FALSE(MessageUtils::Receive(nullptr, reply, 100));
    EXPECT_TRUE(log.Contains("Message reader for receive command is nullptr"));

    // An incomplete message never reaches the wire.
    bool timedOut = true;
    // An Error without its required text fails to encode; timedOut is cleared since no waiting
    // took place.
    EXPECT_FALSE(MessageUtils::Send(client, qz::tsy::Error(), 100, &timedOut));
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(log.Contains("protoMessage 'qz.tsy.Error' is not initialized"));
    EXPECT_TRUE(log.Contains("Failed to encode message to qz.tsy.Error"));
    // Nothing arrives at the server within 50 ms, so the refused message never left the client.
    EXPECT_EQ(nullptr, server->ReceiveNext(50, nullptr));
}

TEST_F(MessageUtilsTest, ErrorRepliesAndUnexpectedMessages) {
    LogCapture log;
    ASSERT_TRUE(MessageUtils::Send(client, qz::tsy::GetLogParameters(), 1000));
    ASSERT_NE(nullptr, server->ReceiveNext(5000, nullptr));
    // The text contains %d, and the log must show it as given rather than used as a format.
    ASSERT_TRUE(MessageUtils::SendErrorAndLog<qz::tsy::Error>(server, "refused: 100%d"));
    LogCapture::Entry logged = log.Find("refused: 100%d");
    EXPECT_EQ(1, logged.level);
    EXPECT_EQ("MessageUtils::SendErrorAndLog", logged.function);

    // The client wanted a reply; the error is reported with its text and dropped.
    qz::tsy::GetLogParameters::Reply reply;
    // Receive wanting only the reply type treats an incoming Error as unexpected: it returns false
    // and logs the Error's text in parentheses.
    EXPECT_FALSE(MessageUtils::Receive(client, reply, 5000));
    EXPECT_TRUE(log.Contains("Unexpected message received, wanted qz.tsy.GetLogParameters.Reply, got qz.tsy.Error"));
    EXPECT_TRUE(log.Contains("(refused: 100%d)"));

    // Each exchange starts with a fresh request because the server must receive before it may
    // answer again.
    ASSERT_TRUE(MessageUtils::Send(client, qz::tsy::GetLogParameters(), 1000));
    ASSERT_NE(nullptr, server->ReceiveNext(5000, nullptr));
    ASSERT_TRUE(MessageUtils::SendError<qz::sd::EnableAutomaticStatsCollection::Error>(server, "plain"));
    qz::tsy::Error first;
    qz::tsy::SetLogParameters::Reply second;
    qz::tsy::GetLogParameters::Reply third;
    // None of the three candidates matches, so false is returned and the wanted names are listed
    // in argument order.
    EXPECT_FALSE(MessageUtils::ReceiveOneOf(client, first, second, third, 5000));
    EXPECT_TRUE(log.Contains("Unexpected message received, wanted qz.tsy.Error or qz.tsy.SetLogParameters.Reply or "
                             "qz.tsy.GetLogParameters.Reply got qz.sd.EnableAutomaticStatsCollection.Error"));

    ASSERT_TRUE(MessageUtils::Send(client, qz::tsy::GetLogParameters(), 1000));
    ASSERT_NE(nullptr, server->ReceiveNext(5000, nullptr));
    ASSERT_TRUE(MessageUtils::SendError<qz::sd::EnableAutomaticStatsCollection::Error>(server, "typed"));
    qz::sd::EnableAutomaticStatsCollection::Error typed;
    // The typed error matches one of the two candidates and is filled, so the call succeeds.
    EXPECT_TRUE(MessageUtils::ReceiveOneOf(client, second, typed, 5000));
    EXPECT_EQ("typed", typed.message());
    // second must not have been filled with content by the typed error's arrival.
    EXPECT_FALSE(second.IsInitialized() && second.ByteSizeLong() > 0);
}

TEST_F(MessageUtilsTest, EventsOfTheServerWithEmptyChannel) {
    MessageAddress address = UniqueLoopback("ev");
    // The sender binds (connect false) and the listener connects (true), subscribing only to the
    // Error type name.
    AMessagePipeEventSender* sender = test.Provider().GetEventSender(address, "out", false);
    AMessagePipeEventListener* listener = test.Provider().GetEventListener(address, "in", true);
    listener->Subscribe("qz.tsy.Error");
    ASSERT_TRUE(ConnectEvents(*sender, *listener));
    // Channel id 0 with an empty name, sent with kWaitForever as the limit; the second event
    // carries id 12 and name "eyes".
    ASSERT_TRUE(MessageUtils::SendEvent(sender, 0, "", MakeError("stopping"), kWaitForever));
    ASSERT_TRUE(MessageUtils::SendEvent(sender, 12, "eyes", MakeError("gaze"), 1000));

    std::unique_ptr<AMessage> received = listener->ReceiveNext(5000, nullptr);
    ASSERT_NE(nullptr, received);
    // Events arrive as channel messages, and the empty name and zero id come through unchanged.
    auto& event = dynamic_cast<AChannelMessage&>(*received);
    EXPECT_EQ("", event.GetChannelName());
    EXPECT_EQ(0, event.GetChannelId());
    qz::tsy::Error decoded;
    // The first event is decoded through the listener's context and the second through
    // MessageUtils::Receive, both giving the sent text.
    ASSERT_TRUE(listener->GetContext()->DecodeMessage(received.get(), decoded));
    EXPECT_EQ("stopping", decoded.message());

    qz::tsy::Error second;
    ASSERT_TRUE(MessageUtils::Receive(listener, second, 5000));
    EXPECT_EQ("gaze", second.message());
}
