/*
 * Finds free TCP port numbers on the loopback interface by binding port 0 and reading back the
 * port the system chose. GetEphemeralPort returns as soon as it knows the number, so the port is
 * only known to be free at that moment. GetReservedPort also accepts one connection to the port
 * and closes the accepted end first. The closing side enters TIME_WAIT, so that connection still
 * lingers on the port after the call returns.
 */
#include "EphemeralPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "ExecutableUtils.h"
#include "Log.h"
#include "SystemInfo.h"
#include "UniqueFd.h"

bool GetEphemeralPort(uint32_t& port) {
    // Zeroed first so a failed call never leaves a stale value in port.
    port = 0;
    // SOCK_CLOEXEC keeps the descriptor out of any program executed while it is open.
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.IsValid()) {
        const int error = GetLastSocketError();
        QZLOG_ERROR("%s failed to allocate ephemeral port: %s", GetExecutableName().c_str(),
                    GetSystemErrorText(error).c_str());
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;  // the system picks a free port
    if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        QZLOG_ERROR("bind() error : %d", GetLastSocketError());
        return false;
    }
    socklen_t length = sizeof address;
    if (::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        QZLOG_ERROR("getsockname() error : %s", GetSystemErrorText(GetLastSocketError()).c_str());
        return false;
    }
    // sin_port is in network byte order; e.g. bytes 0x9C 0x40 convert to 40000.
    port = ntohs(address.sin_port);
    return true;
}

bool GetReservedPort(uint32_t& port) {
    port = 0;
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Value-initialisation leaves the port at zero, so bind picks a free one; getsockname then
    // writes that port back into address, which connect reuses.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const int on = 1;
    // Reuse is allowed only after the bind, so that the system picks a port nobody holds at all;
    // the accepted connection inherits it, and so does its TIME_WAIT.
    if (!listener.IsValid() || ::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 || ::listen(listener.Get(), 1) != 0) {
        QZLOG_ERROR("Failed to reserve a port: %s", GetSystemErrorText(GetLastSocketError()).c_str());
        return false;
    }
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // With a backlog of one the connect completes, and accept4 returns the server end, whose local
    // port is the one being reserved.
    if (!client.IsValid() || ::connect(client.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        QZLOG_ERROR("Failed to reserve a port: %s", GetSystemErrorText(GetLastSocketError()).c_str());
        return false;
    }
    UniqueFd accepted(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted.IsValid()) {
        QZLOG_ERROR("Failed to reserve a port: %s", GetSystemErrorText(GetLastSocketError()).c_str());
        return false;
    }
    // The listening side closes first.
    accepted.Reset();
    // The listener and client are still open here and go only when the function returns.
    port = ntohs(address.sin_port);
    return true;
}
