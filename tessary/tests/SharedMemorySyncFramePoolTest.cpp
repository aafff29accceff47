// The frames a sync's writer hands to ZeroMQ without a copy: they come back once ZeroMQ lets go
// of them, are reused for later packets, and the pool keeps no more than it was told to.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <zmq.hpp>

#include "SharedMemorySyncFramePool.h"

namespace {

TEST(SharedMemorySyncFramePoolTest, SentFramesComeBackForReuseWithinTheKeptBytes) {
    SharedMemorySyncFramePool pool(100);
    zmq::context_t context(1);
    zmq::socket_t sender(context, zmq::socket_type::pair);
    zmq::socket_t receiver(context, zmq::socket_type::pair);
    receiver.bind("inproc://frames");
    sender.connect("inproc://frames");

    auto frame = pool.Take(64);
    const uint8_t* first = frame->Data();
    std::memcpy(frame->Data(), "a frame of which only part is sent", 34);
    zmq::message_t message = pool.Wrap(std::move(frame), 7);
    ASSERT_TRUE(sender.send(message, zmq::send_flags::none));
    EXPECT_EQ(pool.KeptBytes(), 0u) << "the frame is still out";
    zmq::message_t received;
    ASSERT_TRUE(receiver.recv(received, zmq::recv_flags::none));
    EXPECT_EQ(received.to_string(), "a frame");
    received = zmq::message_t();
    EXPECT_EQ(pool.KeptBytes(), 64u);

    // A smaller packet reuses the kept frame; a bigger one gets a frame of its own.
    auto again = pool.Take(32);
    EXPECT_EQ(again->Data(), first);
    EXPECT_EQ(pool.KeptBytes(), 0u);
    auto bigger = pool.Take(80);
    EXPECT_NE(bigger->Data(), first);

    // Given back, both would make 144 bytes: only what fits in 100 is kept.
    { zmq::message_t dropped = pool.Wrap(std::move(again), 1); }
    { zmq::message_t dropped = pool.Wrap(std::move(bigger), 1); }
    EXPECT_EQ(pool.KeptBytes(), 64u);
    pool.Trim();
    EXPECT_EQ(pool.KeptBytes(), 0u);
}

}  // namespace
