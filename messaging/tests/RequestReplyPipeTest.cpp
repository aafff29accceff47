// Request/reply pipes over real ZeroMQ sockets: the three-frame framing in both directions, and
// a client that never stays wedged after a lost reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "MessageTimeout.h"
#include "TestPipes.h"
#include "ZMQMessage.h"
#include "ZMQMessagePipeBase.h"
#include "ZMQWaitingRequests.h"
#include "tsy.pb.h"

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

namespace {

// A DEALER peer of `server` that sends requests without waiting for their answers.
// A peer of the server that waits at most 5 s for an answer: a REQ, or a DEALER that pipelines.
zmq::socket_t ConnectedPeer(TestContext& test, AMessagePipeRequestReply& server, zmq::socket_type type) {
    zmq::socket_t peer(test.Zmq(), type);
    peer.set(zmq::sockopt::linger, 0);
    peer.set(zmq::sockopt::rcvtimeo, 5000);
    peer.connect("tcp://" + server.GetAddress().address);
    return peer;
}

zmq::socket_t PipelinedPeer(TestContext& test, AMessagePipeRequestReply& server) {
    return ConnectedPeer(test, server, zmq::socket_type::dealer);
}

void SendPipelined(zmq::socket_t& peer, const std::string& payload) {
    SendFrames(peer, {"", "", "qz.tsy.Slow", payload});
}

// The payload of the answer a pipelined peer received next: its reply's, or the error's text.
std::string AnswerOf(zmq::socket_t& peer) {
    const std::vector<std::string> frames = ReceiveFrames(peer);
    if (frames.size() != 4) {
        return "<no answer>";
    }
    qz::tsy::Error error;
    if (frames[2] == error.GetTypeName()) {
        return error.ParseFromString(frames[3]) ? "error: " + error.message() : "<undecodable error>";
    }
    return frames[3];
}

// Answers the request being handled (or resumed) with a reply that names it.
void Answer(AMessagePipeRequestReply& server, const std::string& request) {
    auto answer = MakeRequest("qz.tsy.Slow.Reply", "for " + request.substr(0, 16));
    ASSERT_TRUE(server.SendNext(answer.get(), 1000, nullptr));
}

// Reads `count` requests off the socket, none of which is handed on. A large one may take long to
// come on a busy machine.
void ExpectHeld(AMessagePipeRequestReply& server, int count) {
    for (int i = 0; i < count; ++i) {
        bool timedOut = true;
        EXPECT_EQ(nullptr, server.ReceiveNext(60000, &timedOut)) << i;
        EXPECT_FALSE(timedOut) << i;
    }
}

}  // namespace

// A peer's next request is taken up only once its earlier one is answered, as REP takes them: while
// an answer is set aside, the peer's later requests wait in the pipe, another peer is served, and
// once the answer is given they are handed on in order without the socket. A stop answers those
// that still wait, each in its turn.
TEST(RequestReplyPipeTest, APeersNextRequestWaitsUntilItsEarlierOneIsAnswered) {
    LogCapture log;
    TestContext test;
    AMessagePipeRequestReply* server = test.Provider().GetRequestReplyServer(LoopbackSocket(), "server");
    ASSERT_NE(nullptr, server);
    zmq::socket_t pipelined = PipelinedPeer(test, *server);
    zmq::socket_t other = ConnectedPeer(test, *server, zmq::socket_type::req);

    SendPipelined(pipelined, "a");
    std::unique_ptr<AMessage> request = server->ReceiveNext(5000, nullptr);
    ASSERT_NE(nullptr, request);
    const std::string first = server->SetAnswerAside();
    SendPipelined(pipelined, "b");
    SendPipelined(pipelined, "c");
    SendFrames(other, {"", "qz.tsy.Slow", "x"});
    // Three reads: the other peer's request is handed on, in whichever place it came.
    for (int i = 0; i < 3; ++i) {
        bool timedOut = true;
        request = server->ReceiveNext(5000, &timedOut);
        ASSERT_FALSE(timedOut) << i;
        if (request != nullptr) {
            EXPECT_EQ("x", PayloadOf(*request));
            Answer(*server, "x");
        }
    }
    EXPECT_EQ((std::vector<std::string>{"", "qz.tsy.Slow.Reply", "for x"}), ReceiveFrames(other));
    EXPECT_FALSE(server->HasRequestReady());

    ASSERT_TRUE(server->ResumeAnswer(first));
    Answer(*server, "a");
    server->EndResumedAnswer(first);
    EXPECT_TRUE(server->HasRequestReady());
    request = server->ReceiveNext(kNoWait, nullptr);
    ASSERT_NE(nullptr, request);
    EXPECT_EQ("b", PayloadOf(*request));
    EXPECT_FALSE(server->HasRequestReady());
    Answer(*server, "b");
    request = server->ReceiveNext(kNoWait, nullptr);
    ASSERT_NE(nullptr, request);
    EXPECT_EQ("c", PayloadOf(*request));

    // The server stops while c waits: what comes after it is refused, after c's answer.
    const std::string third = server->SetAnswerAside();
    SendPipelined(pipelined, "d");
    SendPipelined(pipelined, "e");
    ExpectHeld(*server, 2);
    server->RefuseWaitingRequests("server stopping");
    EXPECT_FALSE(server->HasRequestReady());
    ASSERT_TRUE(server->ResumeAnswer(third));
    Answer(*server, "c");
    server->EndResumedAnswer(third);

    for (const char* expected : {"for a", "for b", "for c", "error: server stopping", "error: server stopping"}) {
        EXPECT_EQ(expected, AnswerOf(pipelined));
    }
    bool timedOut = false;
    EXPECT_EQ(nullptr, server->ReceiveNext(100, &timedOut));
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(0, log.Count("got no answer"));
}

// While requests whose turn came wait to be handed on, the socket still has every other turn: a
// peer's backlog, each of whose answers readies its next request, keeps no other peer waiting
// beyond one of its requests, and is itself handed on in its order.
TEST(RequestReplyPipeTest, ReadyRequestsAndTheSocketTakeTurns) {
    TestContext test;
    AMessagePipeRequestReply* server = test.Provider().GetRequestReplyServer(LoopbackSocket(), "server");
    ASSERT_NE(nullptr, server);
    zmq::socket_t pipelined = PipelinedPeer(test, *server);
    zmq::socket_t other = ConnectedPeer(test, *server, zmq::socket_type::req);

    SendPipelined(pipelined, "a");
    ASSERT_NE(nullptr, server->ReceiveNext(5000, nullptr));
    const std::string first = server->SetAnswerAside();
    const std::vector<std::string> backlog = {"b", "c", "d", "e"};
    for (const std::string& payload : backlog) {
        SendPipelined(pipelined, payload);
    }
    ExpectHeld(*server, static_cast<int>(backlog.size()));
    ASSERT_TRUE(server->ResumeAnswer(first));
    Answer(*server, "a");
    server->EndResumedAnswer(first);
    ASSERT_TRUE(server->HasRequestReady());

    SendFrames(other, {"", "qz.tsy.Slow", "x"});
    auto* socket = dynamic_cast<ZMQMessagePipeBase*>(server);
    ASSERT_NE(nullptr, socket);
    zmq_pollitem_t item{socket->GetSocketHandle(), 0, ZMQ_POLLIN, 0};
    ASSERT_EQ(1, zmq_poll(&item, 1, 5000)) << "the other peer's request never reached the socket";
    // Each request handed on is answered at once, which readies the backlog's next one.
    std::vector<std::string> handedOn;
    while (handedOn.size() < backlog.size() + 1) {
        std::unique_ptr<AMessage> request = server->ReceiveNext(kNoWait, nullptr);
        ASSERT_NE(nullptr, request) << handedOn.size();
        handedOn.push_back(PayloadOf(*request));
        Answer(*server, handedOn.back());
    }
    const auto otherAt = std::find(handedOn.begin(), handedOn.end(), "x");
    ASSERT_NE(otherAt, handedOn.end());
    EXPECT_LE(otherAt - handedOn.begin(), 1) << "the other peer waited for " << (otherAt - handedOn.begin())
                                             << " of the backlog";
    handedOn.erase(otherAt);
    EXPECT_EQ(backlog, handedOn);
    EXPECT_EQ((std::vector<std::string>{"", "qz.tsy.Slow.Reply", "for x"}), ReceiveFrames(other));
    for (const char* expected : {"for a", "for b", "for c", "for d", "for e"}) {
        EXPECT_EQ(expected, AnswerOf(pipelined));
    }
}

// What waits for one peer is bounded: beyond the answers one peer may be owed its requests are
// dropped, as they always were, and a request beyond the bytes that may wait is refused in its
// turn; what fits is handed on in order.
TEST(RequestReplyPipeTest, WhatWaitsForAPeerIsBounded) {
    // Two large requests are more than may wait for one peer; they share the bytes of one buffer.
    const std::string large(130u << 20, 'L');
    struct Case {
        const char* what;
        // Per request: 's' a small numbered one, 'L' a large one.
        std::string kinds;
        // Per request: 'h' handed on, 'r' refused with an error, 'd' dropped unanswered.
        std::string fates;
        const char* logged;
    };
    const Case cases[] = {
        {"more requests than a peer may be owed", std::string(70, 's'), std::string(63, 'h') + std::string(7, 'd'),
         "already waits for as many answers as one client may"},
        {"more bytes than may wait for a peer", "LLs", "hrh", "bytes of requests already wait for their turn"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        TestContext test;
        AMessagePipeRequestReply* server = test.Provider().GetRequestReplyServer(LoopbackSocket(), "server");
        ASSERT_NE(nullptr, server);
        zmq::socket_t pipelined = PipelinedPeer(test, *server);
        SendPipelined(pipelined, "first");
        ASSERT_NE(nullptr, server->ReceiveNext(5000, nullptr));
        const std::string first = server->SetAnswerAside();

        auto payloadOf = [&](size_t i) { return c.kinds[i] == 'L' ? large : std::to_string(i); };
        for (size_t i = 0; i < c.kinds.size(); ++i) {
            pipelined.send(zmq::str_buffer(""), zmq::send_flags::sndmore);
            pipelined.send(zmq::str_buffer(""), zmq::send_flags::sndmore);
            pipelined.send(zmq::str_buffer("qz.tsy.Slow"), zmq::send_flags::sndmore);
            if (c.kinds[i] == 'L') {
                zmq::message_t shared(const_cast<char*>(large.data()), large.size(), nullptr);
                pipelined.send(shared, zmq::send_flags::none);
            } else {
                pipelined.send(zmq::buffer(std::to_string(i)), zmq::send_flags::none);
            }
        }
        ExpectHeld(*server, static_cast<int>(c.kinds.size()));
        EXPECT_TRUE(log.Contains(c.logged));

        ASSERT_TRUE(server->ResumeAnswer(first));
        Answer(*server, "first");
        server->EndResumedAnswer(first);
        std::vector<std::string> expected{"for first"};
        for (size_t i = 0; i < c.kinds.size(); ++i) {
            if (c.fates[i] == 'h') {
                std::unique_ptr<AMessage> request = server->ReceiveNext(kNoWait, nullptr);
                ASSERT_NE(nullptr, request) << i;
                const std::string payload = PayloadOf(*request);
                EXPECT_TRUE(payload == payloadOf(i)) << i << ": " << payload.size() << " bytes";
                Answer(*server, payload);
                expected.push_back("for " + payload.substr(0, 16));
            } else if (c.fates[i] == 'r') {
                // The bytes of its envelope (a routing id of 5 bytes), type name and payload.
                // The first large request waits: the refusal names its bytes, and the bound beside them.
                const std::string bytes = std::to_string(5 + 11 + large.size());
                expected.push_back("error: request of " + bytes + " bytes refused: " + bytes +
                                   " bytes of requests already wait for their turn; at most " +
                                   std::to_string(ZMQWaitingRequests::kMaxPeerBytes) + " may wait");
            }
        }
        bool timedOut = false;
        EXPECT_EQ(nullptr, server->ReceiveNext(100, &timedOut));
        EXPECT_TRUE(timedOut);
        for (const std::string& answer : expected) {
            EXPECT_EQ(answer, AnswerOf(pipelined));
        }
    }
}

// A request fits when what waits for its peer, and for all peers, stays within the bounds with it;
// one that does not fit names the bytes that wait under the bound it would pass, and that bound.
TEST(RequestReplyPipeTest, WhatWaitsIsMeasuredAgainstTheBoundItWouldPass) {
    const size_t kMiB = 1024 * 1024;
    const size_t peerBound = ZMQWaitingRequests::kMaxPeerBytes;
    const size_t allBound = ZMQWaitingRequests::kMaxAllBytes;
    struct Case {
        const char* what;
        // Bytes already waiting for the peer and for two others; the new request's bytes.
        size_t own;
        size_t others;
        size_t request;
        bool fits;
        size_t waitingBytes;
        size_t limit;
    };
    const Case cases[] = {
        {"nothing waits", 0, 0, peerBound, true, 0, 0},
        {"up to the peer's bound", 100 * kMiB, 0, peerBound - 100 * kMiB, true, 0, 0},
        {"beyond the peer's bound", 240 * kMiB, 100 * kMiB, 20 * kMiB, false, 240 * kMiB, peerBound},
        {"beyond all peers' bound", 10 * kMiB, 490 * kMiB, 20 * kMiB, false, 500 * kMiB, allBound},
        {"up to all peers' bound", 10 * kMiB, 490 * kMiB, 12 * kMiB, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZMQWaitingRequests waiting;
        ZMQWaitingRequests::Ticket ticket = 1;
        if (c.own != 0) {
            waiting.Add(ticket++, "peer", nullptr, c.own);
        }
        waiting.Add(ticket++, "second", nullptr, c.others / 2);
        waiting.Add(ticket++, "third", nullptr, c.others - c.others / 2);
        size_t waitingBytes = 0;
        size_t limit = 0;
        EXPECT_EQ(c.fits, waiting.Fits("peer", c.request, waitingBytes, limit));
        EXPECT_EQ(c.waitingBytes, waitingBytes);
        EXPECT_EQ(c.limit, limit);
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
