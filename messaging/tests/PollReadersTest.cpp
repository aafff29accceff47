// Waiting on several readers at once.
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "MessageTimeout.h"
#include "TestPipes.h"
#include "ZMQMessagePipeBase.h"

using namespace testpipes;

namespace {

// A reader that is no ZeroMQ pipe.
class ForeignReader : public AMessageReader {
public:
    // Every member is inert: no context, a default address and no messages. The
    // NoUsableReaderFails test expects PollReaders to skip such a reader and log "Ignoring non-ZMQ
    // reader: " for each entry.
    AMessageContext* GetContext() const override { return nullptr; }
    const MessageAddress& GetAddress() const override { return address; }
    std::unique_ptr<AMessage> ReceiveNext(int64_t, bool*) override { return nullptr; }

private:
    MessageAddress address;
};

}  // namespace

class PollReadersTest : public ::testing::Test {
protected:
    // Builds three sender/listener pairs, each on its own loopback address. Index i of senders
    // feeds index i of listeners, and Send relies on that pairing. The empty subscription lets
    // every event through the filter. A fatal ASSERT here stops SetUp, and gtest then skips the
    // test body.
    void SetUp() override {
        for (int i = 0; i < 3; ++i) {
            MessageAddress address = UniqueLoopback("poll");
            senders.push_back(test.Provider().GetEventSender(address, "out", false));
            listeners.push_back(test.Provider().GetEventListener(address, "in", true));
            listeners.back()->Subscribe("");
            ASSERT_TRUE(ConnectEvents(*senders.back(), *listeners.back()));
        }
    }

    void Send(int pipe, const std::string& payload) {
        // The pipe index picks the sender and also serves as the event's integer value. The 1000
        // passed to SendNext is its timeout.
        auto event = MakeEvent("qz.ch.IntegerChannelDataEvent", "c", pipe, payload);
        ASSERT_TRUE(senders[pipe]->SendNext(event.get(), 1000, nullptr));
    }

    TestContext test;
    std::vector<AMessagePipeEventSender*> senders;
    std::vector<AMessagePipeEventListener*> listeners;
};

TEST_F(PollReadersTest, DrainsEveryReadyReaderInArrivalOrder) {
    Send(0, "a1");
    Send(2, "c1");
    Send(0, "a2");
    Send(0, "a3");
    // listeners[0] is listed twice and listeners[1] never gets an event. The checks below expect
    // each message exactly once despite the duplicate, and no entry at all for the idle reader.
    std::vector<AMessageReader*> readers{listeners[0], listeners[1], listeners[2], listeners[0]};

    // Events travel asynchronously: poll until all four came, never receiving one twice.
    std::vector<std::pair<AMessageReader*, std::string>> got;
    ASSERT_TRUE(testsupport::WaitFor([&] {
        ReceivedMessages output;
        bool timedOut = true;
        // timedOut starts true, so the EXPECT_FALSE below holds only if PollReaders writes false
        // into it.
        EXPECT_TRUE(test.Context().PollReaders(readers, output, 100, &timedOut));
        EXPECT_FALSE(timedOut);
        for (auto& entry : output) {
            got.emplace_back(entry.first, PayloadOf(*entry.second));
        }
        // WaitFor stops as soon as four messages have come. A fifth, such as a message delivered
        // twice through the duplicate reader, would surface in the ASSERT_EQ below.
        return got.size() >= 4;
    }));
    ASSERT_EQ(4u, got.size());
    std::vector<std::string> fromFirst;
    for (auto& entry : got) {
        if (entry.first == listeners[0]) {
            fromFirst.push_back(entry.second);
        } else {
            EXPECT_EQ(listeners[2], entry.first);
            EXPECT_EQ("c1", entry.second);
        }
    }
    // Only the order within one reader is checked. How messages of different readers interleave is
    // left open.
    EXPECT_EQ((std::vector<std::string>{"a1", "a2", "a3"}), fromFirst);
}

TEST_F(PollReadersTest, NothingWaitingIsASuccessfulEmptyPoll) {
    ReceivedMessages output;
    // A placeholder entry is put in first, so output.empty() below shows that PollReaders clears
    // the vector before filling it.
    output.emplace_back(nullptr, nullptr);
    bool timedOut = true;
    // Nothing was sent and the timeout is 1 ms, yet the call must return true with timedOut false:
    // an empty wait counts as success, not as a timeout.
    EXPECT_TRUE(test.Context().PollReaders({listeners[0], listeners[1]}, output, 1, &timedOut));
    EXPECT_TRUE(output.empty());
    EXPECT_FALSE(timedOut);
    // kNoWait together with a null timedOut pointer must also be accepted.
    EXPECT_TRUE(test.Context().PollReaders({listeners[0]}, output, kNoWait, nullptr));
}

TEST_F(PollReadersTest, NoUsableReaderFails) {
    LogCapture log;
    ForeignReader foreign;
    ReceivedMessages output;
    // An empty reader list fails outright.
    EXPECT_FALSE(test.Context().PollReaders({}, output, 1, nullptr));
    EXPECT_FALSE(test.Context().PollReaders({&foreign, &foreign}, output, 1, nullptr));
    // Two log lines for the same foreign reader passed twice: each entry is reported, with no
    // deduplication.
    EXPECT_EQ(2, log.Count("Ignoring non-ZMQ reader: "));
    // A foreign reader beside a real one is skipped.
    Send(1, "b");
    ASSERT_TRUE(testsupport::WaitFor([&] {
        // The lambda never clears output between rounds, so only the first entry is checked below.
        // This leans on PollReaders clearing output itself, as the previous test shows.
        EXPECT_TRUE(test.Context().PollReaders({&foreign, listeners[1]}, output, 100, nullptr));
        return !output.empty();
    }));
    EXPECT_EQ(listeners[1], output.front().first);
}

TEST_F(PollReadersTest, SocketHandlesBuildAPollSetOfOnesOwn) {
    // The server waits in one zmq_poll over its request socket and every data listener.
    Send(1, "b");
    // GetSocketHandle exposes each listener's raw ZeroMQ socket, so a caller can merge listeners
    // into a zmq_poll of its own beside other sockets.
    std::vector<zmq_pollitem_t> items;
    for (AMessagePipeEventListener* listener : listeners) {
        auto pipe = dynamic_cast<ZMQMessagePipeBase*>(listener);
        ASSERT_NE(nullptr, pipe);
        items.push_back(zmq_pollitem_t{pipe->GetSocketHandle(), 0, ZMQ_POLLIN, 0});
    }
    // zmq_poll returns how many items have events. It must return 1 within 5000 ms, because only
    // pipe 1 was sent an event.
    ASSERT_EQ(1, zmq_poll(items.data(), static_cast<int>(items.size()), 5000));
    EXPECT_NE(0, items[1].revents & ZMQ_POLLIN);
    // Polling does not consume the message, so ReceiveNext still finds it waiting on the listener.
    EXPECT_NE(nullptr, listeners[1]->ReceiveNext(kNoWait, nullptr));
}
