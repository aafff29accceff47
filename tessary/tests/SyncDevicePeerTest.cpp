// The device stand-in's own sockets: a device that closes its socket while the connection it still
// lingers on is dropped goes on being heard on its next one, as a real device's would.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <zmq.hpp>

#include "../../testing/deviceserver/SyncDevicePeer.h"
#include "LoopbackTcp.h"

namespace {

using testsupport::SyncDevicePeer;

// The peer's DEALER connects to a port that takes its connection and never answers its greeting,
// sends (what it sent waits on its side), and is closed as a device closes its socket between two
// connections; the port then drops the connection the closed DEALER lingers on, as a read port drops
// a handshake that waited too long. The peer's next DEALER must still reach a read side.
TEST(SyncDevicePeerTest, ADealerClosedWhileItsConnectionIsDroppedLeavesTheNextOneHeard) {
    testsupport::LoopbackTcpListener silent;
    ASSERT_NE(silent.Port(), 0);
    zmq::context_t context(1);
    zmq::socket_t reader(context, zmq::socket_type::router);
    reader.set(zmq::sockopt::linger, 0);
    reader.bind("tcp://127.0.0.1:*");
    const std::string endpoint = reader.get(zmq::sockopt::last_endpoint);

    SyncDevicePeer peer;
    peer.ConnectTo(silent.Port());
    ASSERT_TRUE(peer.SendFrame(SyncDevicePeer::Start(1)));
    ASSERT_TRUE(silent.Accept(std::chrono::seconds(10)));
    peer.Disconnect();
    silent.Drop();

    peer.ConnectTo(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    ASSERT_TRUE(peer.SendFrame(SyncDevicePeer::Start(2)));
    zmq::pollitem_t item = {static_cast<void*>(reader), 0, ZMQ_POLLIN, 0};
    EXPECT_EQ(zmq::poll(&item, 1, std::chrono::seconds(20)), 1) << "the peer's next DEALER was not heard";
}

}  // namespace
