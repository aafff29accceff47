// How a sync's writer judges that what it was given left the server, against a real ROUTER over
// 127.0.0.1 that reads only when the test lets it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <zmq.hpp>

#include "SharedMemorySyncProgress.h"

namespace {

using Clock = std::chrono::steady_clock;

// Not while the other end has not read it all, and exactly once it has, to the byte (one byte more
// is never met), whatever the writer's routing id (a long one makes its handshake longer) and the
// sizes of its messages (a frame over 255 bytes has a longer header).
TEST(SharedMemorySyncProgressTest, WhatLeftTheServerIsJudgedByAnExactCount) {
    for (const std::string& identity : {std::string("block"), std::string(255, 'b')}) {
        SCOPED_TRACE(identity.size());
        zmq::context_t context(1);
        zmq::socket_t peer(context, zmq::socket_type::router);
        peer.set(zmq::sockopt::linger, 0);
        peer.set(zmq::sockopt::rcvhwm, 1);
        peer.set(zmq::sockopt::rcvbuf, 64 * 1024);
        peer.bind("tcp://127.0.0.1:*");
        zmq::socket_t writer(context, zmq::socket_type::dealer);
        writer.set(zmq::sockopt::linger, 0);
        writer.set(zmq::sockopt::routing_id, identity);
        SharedMemorySyncProgress progress(context, writer, identity.size());
        writer.connect(peer.get(zmq::sockopt::last_endpoint));
        uint64_t wireBytes = 0;
        int messages = 0;
        // Far more than the system holds for a peer that does not read.
        for (const uint64_t size : {9ull, 2ull, 255ull, 256ull, 4ull << 20, 4ull << 20, 4ull << 20, 4ull << 20}) {
            writer.send(zmq::message_t(), zmq::send_flags::sndmore);
            writer.send(zmq::message_t(size), zmq::send_flags::none);
            wireBytes += SharedMemorySyncProgress::WireBytes(size);
            ++messages;
        }
        EXPECT_EQ(progress.HasLeft(wireBytes), SharedMemorySyncProgress::Left::kNo);

        zmq::message_t frame;
        for (int read = 0; read < messages;) {
            ASSERT_TRUE(peer.recv(frame, zmq::recv_flags::none));
            read += frame.more() ? 0 : 1;
        }
        EXPECT_TRUE(progress.WaitUntilLeft(wireBytes, 10000, Clock::now() + std::chrono::seconds(30)));
        EXPECT_EQ(progress.HasLeft(wireBytes + 1), SharedMemorySyncProgress::Left::kNo);
    }
}

}  // namespace
