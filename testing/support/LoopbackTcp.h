// Plain TCP on 127.0.0.1 for tests: a peer that speaks no protocol at all, or one the test speaks
// byte by byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

// Connects to 127.0.0.1:port, sends `bytes` (none: only connects) and closes; true when they went
// out.
inline bool SendTo(int port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return sent;
}

// A TCP connection to 127.0.0.1:port that stays open until closed or destroyed.
class LoopbackTcpPeer {
public:
    explicit LoopbackTcpPeer(int port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    LoopbackTcpPeer(const LoopbackTcpPeer&) = delete;
    LoopbackTcpPeer& operator=(const LoopbackTcpPeer&) = delete;
    ~LoopbackTcpPeer() { Close(); }

    bool Send(const std::string& bytes) {
        return connected && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Takes what comes until `received` holds at least `size` bytes; false when the other side
    // closed first or `timeout` passed.
    bool ReceiveAtLeast(size_t size, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (connected && !closedByPeer && received.size() < size) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd item{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&item, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closedByPeer = true;
                return false;
            }
            received.append(buffer, static_cast<size_t>(n));
        }
        return received.size() >= size;
    }
    const std::string& Received() const { return received; }
    // Takes what comes until the other side closes (or resets); false when `timeout` passed first.
    bool WaitForClose(std::chrono::milliseconds timeout) {
        while (ReceiveAtLeast(received.size() + 1, timeout)) {
        }
        return closedByPeer;
    }
    // Tells the other side that nothing more comes, and goes on taking what it sends.
    void Shutdown() {
        if (fd >= 0) {
            ::shutdown(fd, SHUT_WR);
        }
    }
    void Close() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        connected = false;
    }

private:
    int fd;
    bool connected = false;
    bool closedByPeer = false;
    std::string received;
};

// A port of 127.0.0.1 that takes connections and says nothing on them (a peer's handshake never
// ends there) until it drops them.
class LoopbackTcpListener {
public:
    LoopbackTcpListener() : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 16) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    LoopbackTcpListener(const LoopbackTcpListener&) = delete;
    LoopbackTcpListener& operator=(const LoopbackTcpListener&) = delete;
    ~LoopbackTcpListener() {
        Drop();
        ::close(fd);
    }

    // 0 when it could not listen.
    int Port() const { return port; }
    // Takes the next connection within `timeout`, and holds it open; false when none came.
    bool Accept(std::chrono::milliseconds timeout) {
        pollfd item{fd, POLLIN, 0};
        if (::poll(&item, 1, static_cast<int>(timeout.count())) <= 0) {
            return false;
        }
        const int connection = ::accept(fd, nullptr, nullptr);
        if (connection < 0) {
            return false;
        }
        taken.push_back(connection);
        return true;
    }
    // Closes every connection it took.
    void Drop() {
        for (int connection : taken) {
            ::close(connection);
        }
        taken.clear();
    }

private:
    int fd;
    int port = 0;
    std::vector<int> taken;
};

}  // namespace testsupport
