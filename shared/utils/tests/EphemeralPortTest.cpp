#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "EphemeralPort.h"

TEST(EphemeralPort, GivesFreeLoopbackPortsInTheSystemRange) {
    unsigned low = 1;
    unsigned high = 65535;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    for (int i = 0; i < 2; ++i) {
        uint32_t port = 12345;
        ASSERT_TRUE(GetEphemeralPort(port));
        EXPECT_GE(port, low);
        EXPECT_LE(port, high);

        // Free: the caller can take it at once.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << port;
        ::close(fd);
    }
}

// A reserved port is held away from anyone who does not ask for address reuse (as the system's
// own choices for binds to port 0 and outgoing connections do not), and taken at once by a
// listener that does, as a ZeroMQ socket is.
TEST(EphemeralPort, AReservedPortIsLeftToAListenerThatReusesAddresses) {
    uint32_t port = 0;
    ASSERT_TRUE(GetReservedPort(port));
    ASSERT_NE(port, 0u);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const int on = 1;
    for (bool reuse : {false, true}) {
        SCOPED_TRACE(reuse ? "with address reuse" : "without");
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        if (reuse) {
            ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
        }
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           ::listen(fd, 1) == 0;
        EXPECT_EQ(bound, reuse) << port;
        ::close(fd);
    }
}
