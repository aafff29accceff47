// Event senders and listeners over real ZeroMQ sockets: the two-frame framing, malformed frames,
// time-outs, subscriptions and aborted pipes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "LogCapture.h"
#include "MessageTimeout.h"
#include "TestPipes.h"
#include "ZMQMessage.h"
#include "ZMQMessagePipeEventSender.h"

using namespace testpipes;

namespace {

// Copies the frame's bytes, embedded NULs included, so frames can be compared as strings.
std::string Bytes(const zmq::message_t& frame) {
    return std::string(static_cast<const char*>(frame.data()), frame.size());
}

}  // namespace

// The header frame is the type name, a NUL, the channel name, a NUL and four id bytes with the
// least significant byte first. For example, 258 is 0x0102 and gives 02 01 00 00, and -1 gives
// four 0xff bytes.
TEST(EventHeaderTest, LayoutOfTheHeaderFrame) {
    struct Case {
        std::string type;
        std::string channel;
        int32_t id;
        std::string tail;  // the channel id bytes
    };
    const Case cases[] = {
        {"qz.ch.IntegerChannelDataEvent", "head", 258, std::string("\x02\x01\x00\x00", 4)},
        {"qz.ch.IntegerChannelDataEvent", "head", -1, std::string("\xff\xff\xff\xff", 4)},
        {"qz.tsy.ServerStartedEvent", "", 0, std::string("\x00\x00\x00\x00", 4)},
        {"", "", 0x12345678, std::string("\x78\x56\x34\x12", 4)},
    };
    for (const Case& c : cases) {
        zmq::message_t header = ZMQMessagePipeEventSender::MakeEventHeader(c.type, c.channel, c.id);
        // std::string(1, '\0') keeps each NUL; a "\0" inside a C-string literal would end the
        // string there.
        std::string expected = c.type + std::string(1, '\0') + c.channel + std::string(1, '\0') + c.tail;
        EXPECT_EQ(expected, Bytes(header)) << c.type << "/" << c.channel;
        // The two terminators plus four id bytes make up the 6, so even an empty type and channel
        // give a 6-byte header.
        EXPECT_EQ(c.type.size() + c.channel.size() + 6, header.size());
    }
    // 29 characters of type name, plus 4 for "head", plus 6 make 39.
    EXPECT_EQ(39u, ZMQMessagePipeEventSender::MakeEventHeader("qz.ch.IntegerChannelDataEvent", "head", 258).size());
}

// The same traffic over an in-process endpoint and over TCP on the loopback interface.
class EventRoundTripTest : public ::testing::TestWithParam<bool> {
protected:
    // true gives TCP on the loopback socket and false a unique in-process address, matching the
    // Tcp and Inproc instance names; each test gets its own TestContext.
    MessageAddress Address() { return GetParam() ? LoopbackSocket() : UniqueLoopback(); }
    TestContext test;
};

TEST_P(EventRoundTripTest, EventsArriveWithTypeChannelIdAndPayload) {
    MessageAddress address = Address();
    AMessagePipeEventSender* sender = test.Provider().GetEventSender(address, "events", false);
    ASSERT_NE(nullptr, sender);
    AMessagePipeEventListener* listener = test.Provider().GetEventListener(sender->GetAddress(), "in", true);
    ASSERT_NE(nullptr, listener);
    // An empty subscription matches every type name.
    listener->Subscribe("");
    ASSERT_TRUE(ConnectEvents(*sender, *listener));

    struct Case {
        std::string type;
        std::string channel;
        int32_t id;
        std::string payload;
    };
    // The cases cover an empty channel and payload, a negative id, NUL bytes in the payload and a
    // 65536-byte payload.
    const Case cases[] = {
        {"qz.ch.IntegerChannelDataEvent", "head", 258, "abc"},
        {"qz.tsy.ServerStartedEvent", "", 0, ""},
        {"qz.ch.TransformChannelDataEvent", "left hand", -1, std::string("\x00\x01\x02", 3)},
        {"qz.ch.AudioChannelDataEvent", "mic", 7, std::string(65536, 'x')},
    };
    // All events are sent before any is read, so the receive loop also checks that they arrive in
    // the order sent.
    for (const Case& c : cases) {
        auto event = MakeEvent(c.type, c.channel, c.id, c.payload);
        ASSERT_TRUE(sender->SendNext(event.get(), kWaitForever, nullptr));
        EXPECT_EQ(0u, dynamic_cast<ZMQChannelMessage&>(*event).GetPayload().size())
            << "a sent payload is handed to ZeroMQ";
    }
    for (const Case& c : cases) {
        // timedOut starts true, so the check below shows that ReceiveNext cleared it.
        bool timedOut = true;
        std::unique_ptr<AMessage> received = listener->ReceiveNext(5000, &timedOut);
        ASSERT_NE(nullptr, received);
        EXPECT_FALSE(timedOut);
        auto& event = dynamic_cast<AChannelMessage&>(*received);
        EXPECT_EQ(c.type, event.GetTypeName());
        EXPECT_EQ(c.channel, event.GetChannelName());
        EXPECT_EQ(c.id, event.GetChannelId());
        EXPECT_TRUE(c.payload == PayloadOf(event)) << c.type << ": " << PayloadOf(event).size() << " bytes";
    }
}

// A received event passed on by a second sender: forwarded as it came, as often as asked, and
// once a text or the id is changed, under the new one (never under the header it arrived with).
TEST_P(EventRoundTripTest, AReceivedEventIsPassedOnAsItCameUntilChanged) {
    // Two hops: the first sender feeds the middle listener, and the second sender passes on to the
    // last listener. Both listeners subscribe to "qz.", which covers every type used here.
    AMessagePipeEventSender* first = test.Provider().GetEventSender(Address(), "first", false);
    AMessagePipeEventListener* middle = test.Provider().GetEventListener(first->GetAddress(), "middle", true);
    auto* second = dynamic_cast<ZMQMessagePipeEventSender*>(test.Provider().GetEventSender(Address(), "second", false));
    ASSERT_NE(nullptr, second);
    AMessagePipeEventListener* last = test.Provider().GetEventListener(second->GetAddress(), "last", true);
    middle->Subscribe("qz.");
    last->Subscribe("qz.");
    ASSERT_TRUE(ConnectEvents(*first, *middle));
    ASSERT_TRUE(ConnectEvents(*second, *last));

    const std::string payload(2048, 'p');
    auto sent = MakeEvent("qz.ch.AudioBufferChannelDataEvent", "microphone", 12, payload);
    ASSERT_TRUE(first->SendNext(sent.get(), kWaitForever, nullptr));
    std::unique_ptr<AMessage> received = middle->ReceiveNext(5000, nullptr);
    ASSERT_NE(nullptr, received);
    // The event arrives with the header it was sent with: its type, "microphone" and id 12.
    auto& event = dynamic_cast<ZMQChannelMessage&>(*received);

    // Two forwards of the unchanged event must both reach the last listener under the original
    // header, and the payload stays in the event afterwards.
    ASSERT_TRUE(second->Forward(event, kWaitForever, nullptr));
    ASSERT_TRUE(second->Forward(event, kWaitForever, nullptr));
    EXPECT_EQ(payload, PayloadOf(event)) << "forwarding leaves the event whole";
    struct Change {
        std::function<void(ZMQChannelMessage&)> apply;
        std::string type;
        std::string channel;
        int32_t id;
    };
    const Change changes[] = {
        {[](ZMQChannelMessage& e) { e.SetChannelId(-3); }, "qz.ch.AudioBufferChannelDataEvent", "microphone", -3},
        {[](ZMQChannelMessage& e) { e.SetChannelName("speaker"); }, "qz.ch.AudioBufferChannelDataEvent", "speaker", -3},
        {[](ZMQChannelMessage& e) { e.SetTypeName("qz.ch.IntegerChannelDataEvent"); }, "qz.ch.IntegerChannelDataEvent",
         "speaker", -3},
    };
    // The changes build on each other: first the id, then the channel name, then the type name,
    // each forwarded once. The last of them goes out as IntegerChannelDataEvent on "speaker" with
    // id -3.
    for (const Change& change : changes) {
        change.apply(event);
        ASSERT_TRUE(second->Forward(event, kWaitForever, nullptr));
    }
    // A plain send of the changed event goes out under the same header as the last forward, hence
    // the repeated last entry in the expected list.
    ASSERT_TRUE(second->SendNext(&event, kWaitForever, nullptr));

    struct Expected {
        std::string type;
        std::string channel;
        int32_t id;
    };
    std::vector<Expected> expected = {{"qz.ch.AudioBufferChannelDataEvent", "microphone", 12},
                                      {"qz.ch.AudioBufferChannelDataEvent", "microphone", 12}};
    for (const Change& change : changes) {
        expected.push_back({change.type, change.channel, change.id});
    }
    // The list ends up with six entries: two unchanged forwards, three changed forwards and the
    // final send.
    expected.push_back(expected.back());
    for (const Expected& e : expected) {
        std::unique_ptr<AMessage> arrived = last->ReceiveNext(5000, nullptr);
        ASSERT_NE(nullptr, arrived);
        auto& out = dynamic_cast<AChannelMessage&>(*arrived);
        EXPECT_EQ(e.type, out.GetTypeName());
        EXPECT_EQ(e.channel, out.GetChannelName());
        EXPECT_EQ(e.id, out.GetChannelId());
        // The 2048-byte payload arrives intact in all six messages.
        EXPECT_EQ(payload, PayloadOf(out));
    }
}

TEST_P(EventRoundTripTest, SubscriptionSelectsByTypeNamePrefix) {
    MessageAddress address = Address();
    AMessagePipeEventSender* sender = test.Provider().GetEventSender(address, "events", false);
    AMessagePipeEventListener* listener = test.Provider().GetEventListener(sender->GetAddress(), "in", true);
    // Only type names starting with "qz.tsy." pass, so the integer event in the middle must be
    // dropped.
    listener->Subscribe("qz.tsy.");
    ASSERT_TRUE(ConnectEvents(*sender, *listener));
    for (const char* type : {"qz.tsy.DeviceRegisteredEvent", "qz.ch.IntegerChannelDataEvent", "qz.tsy.ChannelMappingChangedEvent"}) {
        auto event = MakeEvent(type, "", 0, "");
        ASSERT_TRUE(sender->SendNext(event.get(), 1000, nullptr));
    }
    // A fence event is sent last. If it arrives, the loop stops at once; if no receive succeeds
    // within 5 s, ReceiveNext gives null and the loop ends that way.
    auto fence = MakeEvent(kProbeType, "fence", 0, "");
    ASSERT_TRUE(sender->SendNext(fence.get(), 1000, nullptr));

    std::vector<std::string> types;
    while (auto received = listener->ReceiveNext(5000, nullptr)) {
        if (received->GetTypeName() == kProbeType) {
            break;
        }
        types.push_back(received->GetTypeName());
    }
    EXPECT_EQ((std::vector<std::string>{"qz.tsy.DeviceRegisteredEvent", "qz.tsy.ChannelMappingChangedEvent"}), types);
}

// The fourth argument names the instances, so failures read Tcp or Inproc instead of 0 or 1.
INSTANTIATE_TEST_SUITE_P(InprocAndTcp, EventRoundTripTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tcp" : "Inproc"; });

// A listener fed by a bare publisher, so that frames the system would never send can be sent.
class MalformedEventTest : public ::testing::Test {
protected:
    // The publisher binds on the in-process address and the listener is made for that address.
    // Linger 0 lets the socket close without holding on to unsent frames.
    void SetUp() override {
        address = UniqueLoopback("raw");
        publisher = zmq::socket_t(test.Zmq(), zmq::socket_type::pub);
        publisher.set(zmq::sockopt::linger, 0);
        publisher.bind("inproc://" + address.address);
        listener = test.Provider().GetEventListener(address, "in", true);
        ASSERT_NE(nullptr, listener);
        listener->Subscribe("");
        // A subscriber that has only just connected can miss what is published, so the probe is
        // resent until one gets through. The probe's header has type "~probe", an empty channel
        // and id 0, and its payload is empty.
        ASSERT_TRUE(testsupport::WaitFor([&] {
            SendFrames({std::string("~probe\0\0\0\0\0\0", 12), ""});
            return listener->ReceiveNext(5, nullptr) != nullptr;
        }));
        // Probes from earlier retries may still be queued; draining them leaves the listener empty
        // before a test starts.
        while (listener->ReceiveNext(50, nullptr)) {
        }
    }

    void SendFrames(const std::vector<std::string>& frames) {
        for (size_t i = 0; i < frames.size(); ++i) {
            // Every frame except the last is sent with sndmore, so the list goes out as one
            // multipart message.
            publisher.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore
                                                                           : zmq::send_flags::none);
        }
    }

    TestContext test;
    MessageAddress address;
    zmq::socket_t publisher;
    AMessagePipeEventListener* listener = nullptr;
};

TEST_F(MalformedEventTest, MalformedFramesAreRefusedAndLaterEventsStillArrive) {
    LogCapture log;
    // A valid header: type "qz.A", channel "ch" and id 1.
    const std::string good = std::string("qz.A\0ch\0", 8) + std::string("\x01\x00\x00\x00", 4);
    struct Case {
        std::vector<std::string> frames;
        const char* complaint;
    };
    // The first four cases break the header: no NUL at all, three id bytes, five id bytes, and
    // only one terminator before the id bytes. The last two break the framing: a header with no
    // payload frame, and a third frame after the payload.
    const Case cases[] = {
        {{"no terminator at all", "p"}, "invalid event message frame: "},
        {{std::string("qz.A\0ch\0\x01\x00\x00", 11), "p"}, "invalid event message frame: "},
        {{std::string("qz.A\0ch\0\x01\x00\x00\x00\x00", 13), "p"}, "invalid event message frame: "},
        {{std::string("qz.A\0\x01\x00\x00\x00", 9), "p"}, "invalid event message frame: "},
        {{good}, "expected MORE after frame: "},
        {{good, "p", "extra"}, "unexpected frame after frame 1: "},
    };
    for (const Case& c : cases) {
        log.Clear();
        SendFrames(c.frames);
        // A good event follows each bad one, so the test can show that the listener recovers.
        SendFrames({good, "after"});
        // The bad message makes ReceiveNext return null instead of being skipped in favour of the
        // good one.
        EXPECT_EQ(nullptr, listener->ReceiveNext(5000, nullptr)) << c.complaint;
        EXPECT_TRUE(log.Contains(c.complaint)) << c.complaint;
        // Each bad message logs exactly one line at level 1.
        EXPECT_EQ(1, log.CountAtLevel(1)) << c.complaint;
        std::unique_ptr<AMessage> next = listener->ReceiveNext(5000, nullptr);
        ASSERT_NE(nullptr, next) << c.complaint;
        // Receiving "after" next shows that all frames of the bad message, including any extra
        // one, were consumed, and none was taken as the start of the next message.
        EXPECT_EQ("after", PayloadOf(*next)) << "the malformed message was consumed whole: " << c.complaint;
        EXPECT_EQ(1, dynamic_cast<AChannelMessage&>(*next).GetChannelId());
    }
}

// The listener has no sender, so nothing can arrive.
TEST(EventPipeTest, TimeOutsOfAnEmptyListener) {
    TestContext test;
    AMessagePipeEventListener* listener = test.Provider().GetEventListener(UniqueLoopback(), "in", false);
    ASSERT_NE(nullptr, listener);
    listener->Subscribe("");

    bool timedOut = false;
    // kNoWait returns at once and reports a time-out through the flag.
    EXPECT_EQ(nullptr, listener->ReceiveNext(kNoWait, &timedOut));
    EXPECT_TRUE(timedOut);

    timedOut = false;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, listener->ReceiveNext(100, &timedOut));
    // The bound is 95 ms rather than 100 to leave slack for clock granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(95));
    EXPECT_TRUE(timedOut);

    // Without a flag the call just fails.
    EXPECT_EQ(nullptr, listener->ReceiveNext(1, nullptr));
}

TEST(EventPipeTest, AbortedPipesReturnAtOnceWithoutATimeOut) {
    TestContext test;
    MessageAddress address = UniqueLoopback();
    AMessagePipeEventSender* sender = test.Provider().GetEventSender(address, "out", false);
    AMessagePipeEventListener* listener = test.Provider().GetEventListener(address, "in", true);
    ASSERT_TRUE(ConnectEvents(*sender, *listener));
    // After AbortAllPipes, the receive below returns even with kWaitForever, and the 5-second
    // bound checks that it returned early.
    test.Provider().AbortAllPipes();
    EXPECT_TRUE(listener->IsAborted());

    bool timedOut = true;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, listener->ReceiveNext(kWaitForever, &timedOut));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    auto event = MakeEvent("qz.tsy.X", "", 0, "");
    // A send on the aborted sender fails.
    EXPECT_FALSE(sender->SendNext(event.get(), kWaitForever, &timedOut));
    // The aborted pipes stay cached under their keys.
    EXPECT_EQ(listener, test.Provider().GetEventListener(address, "in", true));
}

TEST(EventPipeTest, WrongMessageClassesAreRefused) {
    LogCapture log;
    TestContext test;
    AMessagePipeEventSender* sender = test.Provider().GetEventSender(UniqueLoopback(), "out", false);
    ASSERT_NE(nullptr, sender);
    ZMQMessage plain;
    plain.SetTypeName("qz.tsy.Error");
    bool timedOut = true;
    // A plain ZMQMessage is not a channel message, so the event sender refuses it and logs its
    // ToString; a null message is refused the same way and logged as <null>.
    EXPECT_FALSE(sender->SendNext(&plain, 100, &timedOut));
    EXPECT_TRUE(log.Contains("expected ZMQChannelMessage for message " + plain.ToString()));
    EXPECT_FALSE(sender->SendNext(nullptr, 100, nullptr));
    EXPECT_TRUE(log.Contains("expected ZMQChannelMessage for message <null>"));
    // Both factory methods work on an event sender, each returning its own class.
    EXPECT_NE(nullptr, dynamic_cast<ZMQMessage*>(sender->CreateMessage().get()));
    EXPECT_NE(nullptr, dynamic_cast<ZMQChannelMessage*>(sender->CreateChannelMessage().get()));
}

TEST(EventPipeTest, UseFromAnotherThreadIsTracedAndWorks) {
    LogCapture log(5);
    TestContext test;
    MessageAddress address = UniqueLoopback();
    AMessagePipeEventSender* sender = test.Provider().GetEventSender(address, "out", false);
    AMessagePipeEventListener* listener = test.Provider().GetEventListener(address, "in", true);
    listener->Subscribe("");
    ASSERT_TRUE(ConnectEvents(*sender, *listener));
    // The sender is used from a thread other than the one that made it. The send must still
    // succeed, and the log must record a "from wrong thread" line. Joining before the receive
    // makes sure the send has finished.
    std::thread other([&] {
        auto event = MakeEvent("qz.tsy.X", "", 0, "from afar");
        EXPECT_TRUE(sender->SendNext(event.get(), 1000, nullptr));
    });
    other.join();
    auto received = listener->ReceiveNext(5000, nullptr);
    ASSERT_NE(nullptr, received);
    EXPECT_EQ("from afar", PayloadOf(*received));
    EXPECT_TRUE(log.Contains("from wrong thread"));
}
