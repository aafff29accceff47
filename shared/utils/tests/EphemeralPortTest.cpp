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
