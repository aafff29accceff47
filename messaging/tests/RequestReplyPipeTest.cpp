// Request/reply pipes over real ZeroMQ sockets: the three-frame framing in both directions, and
// a client that never stays wedged after a lost reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "MessageTimeout.h"
#include "TestPipes.h"
#include "ZMQMessage.h"

using namespace testpipes;

namespace {

std::unique_ptr<AMessage> MakeRequest(const std::string& type, const std::string& payload) {
    auto message = std::make_unique<ZMQMessage>();
    message->SetTypeName(type);
    message->GetPayload().rebuild(payload.data(), payload.size());
    return message;
}

std::vector<std::string> ReceiveFrames(zmq::socket_t& socket) {
    std::vector<std::string> frames;
    zmq::message_t frame;
    do {
        if (!socket.recv(frame, zmq::recv_flags::none)) {
            break;
        }
        frames.emplace_back(static_cast<const char*>(frame.data()), frame.size());
    } while (frame.more());
    return frames;
}

void SendFrames(zmq::socket_t& socket, const std::vector<std::string>& frames) {
    for (size_t i = 0; i < frames.size(); ++i) {
        socket.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
}

}  // namespace

TEST(RequestReplyPipeTest, ClientSendsThreeFramesAndReadsTheReplysIdentity) {
    TestContext test;
    MessageAddress address = UniqueLoopback("rep");
    zmq::socket_t peer(test.Zmq(), zmq::socket_type::rep);
    peer.set(zmq::sockopt::linger, 0);
    peer.bind("inproc://" + address.address);
    AMessagePipeRequestReply* client = test.Provider().GetRequestReplyClient(address, "client");
    ASSERT_NE(nullptr, client);
    EXPECT_TRUE(client->senderIdentity.empty());
    EXPECT_EQ("client", client->localIdentity);

    auto request = MakeRequest("qz.tsy.GetVersion", "req");
    ASSERT_TRUE(client->SendNext(request.get(), 1000, nullptr));
    EXPECT_EQ((std::vector<std::string>{"", "qz.tsy.GetVersion", "req"}), ReceiveFrames(peer));

    SendFrames(peer, {"device-7", "qz.tsy.GetVersion.Reply", "rep"});
    std::unique_ptr<AMessage> reply = client->ReceiveNext(5000, nullptr);
    ASSERT_NE(nullptr, reply);
    EXPECT_EQ("device-7", reply->senderIdentity);
    EXPECT_EQ("qz.tsy.GetVersion.Reply", reply->GetTypeName());
    EXPECT_EQ("rep", PayloadOf(*reply));
}

TEST(RequestReplyPipeTest, ServerReadsRequestsAndRefusesShortOnes) {
    LogCapture log;
    TestContext test;
    AMessagePipeRequestReply* server = test.Provider().GetRequestReplyServer(LoopbackSocket(), "server");
    ASSERT_NE(nullptr, server);
    zmq::socket_t peer(test.Zmq(), zmq::socket_type::req);
    peer.set(zmq::sockopt::linger, 0);
    peer.connect("tcp://" + server->GetAddress().address);

    SendFrames(peer, {"", "qz.tsy.Short"});
    EXPECT_EQ(nullptr, server->ReceiveNext(5000, nullptr));
    EXPECT_TRUE(log.Contains("expected a request of 3 frames, got 2"));
    // The server owes an answer even to a request it could not read.
    EXPECT_TRUE(server->IsOwingAnswer());
    auto answer = MakeRequest("qz.tsy.Error", "");
    ASSERT_TRUE(server->SendNext(answer.get(), 1000, nullptr));
    EXPECT_EQ(3u, ReceiveFrames(peer).size());

    SendFrames(peer, {"", "qz.tsy.GetVersion", "payload"});
    std::unique_ptr<AMessage> request = server->ReceiveNext(5000, nullptr);
    ASSERT_NE(nullptr, request);
    EXPECT_EQ("", request->senderIdentity);
    EXPECT_EQ("qz.tsy.GetVersion", request->GetTypeName());
    EXPECT_EQ("payload", PayloadOf(*request));
}

// An answer set aside lets the server take the next client's request; each answer, however late,
// reaches its own client, and nothing reaches a client that is owed nothing.
TEST(RequestReplyPipeTest, AServerSetsAnAnswerAsideAndSendsItLater) {
    LogCapture log;
    TestContext test;
    AMessagePipeRequestReply* server = test.Provider().GetRequestReplyServer(LoopbackSocket(), "server");
    ASSERT_NE(nullptr, server);
    std::vector<zmq::socket_t> peers;
    for (int i = 0; i < 3; ++i) {
        peers.emplace_back(test.Zmq(), zmq::socket_type::req);
        peers.back().set(zmq::sockopt::linger, 0);
        peers.back().set(zmq::sockopt::rcvtimeo, 5000);
        peers.back().connect("tcp://" + server->GetAddress().address);
    }
    std::vector<std::string> tokens;
    for (int i = 0; i < 3; ++i) {
        SendFrames(peers[i], {"", "qz.tsy.Slow", std::to_string(i)});
        std::unique_ptr<AMessage> request = server->ReceiveNext(5000, nullptr);
        ASSERT_NE(nullptr, request);
        ASSERT_EQ(std::to_string(i), PayloadOf(*request));
        EXPECT_TRUE(server->IsOwingAnswer());
        tokens.push_back(server->SetAnswerAside());
        ASSERT_FALSE(tokens.back().empty());
        EXPECT_FALSE(server->IsOwingAnswer());
    }
    // Nothing is owed now: a send goes nowhere, and there is nothing more to set aside.
    auto stray = MakeRequest("qz.tsy.Stray", "");
    EXPECT_FALSE(server->SendNext(stray.get(), 1000, nullptr));
    EXPECT_TRUE(server->SetAnswerAside().empty());
    EXPECT_FALSE(server->ResumeAnswer("\x01"));
    for (int i : {2, 0, 1}) {
        ASSERT_TRUE(server->ResumeAnswer(tokens[i]));
        auto answer = MakeRequest("qz.tsy.Slow.Reply", "for " + std::to_string(i));
        ASSERT_TRUE(server->SendNext(answer.get(), 1000, nullptr));
        EXPECT_EQ((std::vector<std::string>{"", "qz.tsy.Slow.Reply", "for " + std::to_string(i)}),
                  ReceiveFrames(peers[i]));
    }
}

TEST(RequestReplyPipeTest, ChannelMessagesAreRefused) {
    LogCapture log;
    TestContext test;
    AMessagePipeRequestReply* client = test.Provider().GetRequestReplyClient(UniqueLoopback(), "client");
    auto event = MakeEvent("qz.tsy.X", "head", 1, "");
    bool timedOut = true;
    EXPECT_FALSE(client->SendNext(event.get(), 100, &timedOut));
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(log.Contains("expected ZMQMessage for message " + event->ToString()));
    EXPECT_FALSE(client->SendNext(nullptr, 100, nullptr));
    EXPECT_TRUE(log.Contains("expected ZMQMessage for message <null>"));
}

// A reply that never comes, or comes too late, must not wedge the client: the next exchange
// gets its own reply and never the stale one.
class LostReplyTest : public ::testing::TestWithParam<int64_t> {};

TEST_P(LostReplyTest, NextExchangeStartsClean) {
    TestContext test;
    MessageAddress address = UniqueLoopback("rr");
    AMessagePipeRequestReply* server = test.Provider().GetRequestReplyServer(address, "server");
    AMessagePipeRequestReply* client = test.Provider().GetRequestReplyClient(address, "client");
    ASSERT_NE(nullptr, server);
    ASSERT_NE(nullptr, client);

    auto first = MakeRequest("qz.test.First", "1");
    ASSERT_TRUE(client->SendNext(first.get(), 1000, nullptr));
    std::unique_ptr<AMessage> received = server->ReceiveNext(5000, nullptr);
    ASSERT_NE(nullptr, received);

    bool timedOut = false;
    EXPECT_EQ(nullptr, client->ReceiveNext(GetParam(), &timedOut));
    EXPECT_TRUE(timedOut);

    // The late reply to the first request.
    auto late = MakeRequest("qz.test.First.Reply", "stale");
    ASSERT_TRUE(server->SendNext(late.get(), 1000, nullptr));

    auto second = MakeRequest("qz.test.Second", "2");
    ASSERT_TRUE(client->SendNext(second.get(), 1000, &timedOut));
    received = server->ReceiveNext(5000, nullptr);
    ASSERT_NE(nullptr, received);
    EXPECT_EQ("qz.test.Second", received->GetTypeName());
    auto answer = MakeRequest("qz.test.Second.Reply", "fresh");
    ASSERT_TRUE(server->SendNext(answer.get(), 1000, nullptr));

    std::unique_ptr<AMessage> reply = client->ReceiveNext(5000, nullptr);
    ASSERT_NE(nullptr, reply);
    EXPECT_EQ("qz.test.Second.Reply", reply->GetTypeName());
    EXPECT_EQ("fresh", PayloadOf(*reply));
    EXPECT_EQ(nullptr, client->ReceiveNext(kNoWait, nullptr)) << "the stale reply never shows up";
}

// A look without waiting, and a wait that runs out.
INSTANTIATE_TEST_SUITE_P(NoWaitAndFinite, LostReplyTest, ::testing::Values<int64_t>(kNoWait, 50));
