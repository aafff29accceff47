// A stand-in for the server package on a real device: it answers the device socket-server
// protocol on a port of 127.0.0.1, so that the host-side client can be driven end to end without
// a device. It runs on its own thread with its own ZeroMQ context.
//
// Frames: one command per request, one reply each. "VER" + byte 3 gives "ACK" + the 32-bit API
// level; "GET" gives "ACK" + a free 16-bit port; "TSY" (port, serial), "MEM" (write port, read
// port, message), "MUM" (flag, name) and "TEST" (byte, two 16-bit values) give "ACK". A frame of
// a known command in the wrong form gets "NAK" + "Bad <command> message", an unknown command
// "ERR" + "Unknown command". Integers are big-endian.
//
// Tests can queue a reply of their own, no reply at all, or the protocol's reply sent late, for
// the next request of a command, and read back every request the peer received. A late reply
// holds up no other request: the peer goes on serving meanwhile.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zmq.hpp>

#include "TestSupport.h"

namespace testsupport {

class DeviceServerPeer {
public:
    struct Request {
        std::string identity;  // the requester's socket identity
        std::string command;   // "VER", "GET", "TSY", "MEM", "MUM", "TEST" or the first bytes
        std::string frame;     // the whole request frame
    };

    explicit DeviceServerPeer(uint32_t apiLevel = 2) : apiLevel(apiLevel), socket(context, zmq::socket_type::router) {
        socket.set(zmq::sockopt::linger, 0);
        socket.bind("tcp://127.0.0.1:*");
        const std::string endpoint = socket.get(zmq::sockopt::last_endpoint);
        port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
        worker = std::thread([this] { Serve(); });
    }

    ~DeviceServerPeer() {
        stopping = true;
        worker.join();
        for (const int held : heldPorts) {
            ::close(held);
        }
    }

    DeviceServerPeer(const DeviceServerPeer&) = delete;
    DeviceServerPeer& operator=(const DeviceServerPeer&) = delete;

    // The socket-server port on 127.0.0.1.
    int Port() const { return port; }

    // Scripts for the requests of `command`, played one per request in the order queued; once
    // they are used up the protocol answers again.
    // The next request is answered with `reply` instead of the protocol's answer.
    void QueueReply(const std::string& command, const std::string& reply) {
        Queue(command, Script{Script::REPLY, reply});
    }
    // The next request gets no reply at all.
    void QueueSilence(const std::string& command) { Queue(command, Script{Script::SILENCE, ""}); }
    // The next request gets the protocol's own answer (to script a later one).
    void QueueProtocolReply(const std::string& command) { Queue(command, Script{Script::PROTOCOL, ""}); }
    // The next request gets the protocol's own answer only once the test lets it go (LetAnswerGo):
    // the device takes it at once and answers late. Nothing else is answered meanwhile.
    void QueueHeldAnswer(const std::string& command) { Queue(command, Script{Script::HELD, ""}); }
    void LetAnswerGo() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            answerLetGo = true;
        }
        arrived.notify_all();
    }
    // The next request gets the protocol's own answer `delay` after it came, as a busy device
    // answers well within the requester's time-out.
    void QueueLateReply(const std::string& command, std::chrono::milliseconds delay) {
        Queue(command, Script{Script::LATE, "", delay});
    }

    std::vector<Request> Requests() const {
        std::lock_guard<std::mutex> lock(mutex);
        return requests;
    }
    // The frames received for `command`, in order.
    std::vector<std::string> Frames(const std::string& command) const {
        std::vector<std::string> frames;
        for (const Request& request : Requests()) {
            if (request.command == command) {
                frames.push_back(request.frame);
            }
        }
        return frames;
    }
    // The device ports that "GET" handed out, in order.
    std::vector<uint16_t> PortsHandedOut() const {
        std::lock_guard<std::mutex> lock(mutex);
        return handedOut;
    }
    // Waits until `count` requests came in.
    bool WaitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, timeout, [&] { return requests.size() >= count; });
    }

    static uint16_t U16(const std::string& frame, size_t offset) {
        return static_cast<uint16_t>((static_cast<unsigned char>(frame[offset]) << 8) |
                                     static_cast<unsigned char>(frame[offset + 1]));
    }

private:
    struct Script {
        enum Kind { PROTOCOL, REPLY, SILENCE, HELD, LATE } kind;
        std::string reply;
        std::chrono::milliseconds delay{0};
    };
    // A reply held back until it is due.
    struct Late {
        std::chrono::steady_clock::time_point due;
        std::string identity;
        std::string reply;
    };

    // A port that stays this device's while the peer lives, as one the device's own server hands
    // out does: bound at once by a socket that never listens, so that nobody who asks the system for
    // a port gets it, however long the device takes to bind it for real. The socket allows address
    // reuse, as every listener that takes the port then does (the device's sync peers, the qzlink
    // stand-in's relays). The port lies below the system's range of ports it picks itself: a port
    // a server on this machine took from that range, to bind it only later (with reuse, as ZeroMQ
    // does), could otherwise be handed out here meanwhile, and its later bind take it from the
    // device. 0 when no port can be had. Only the serving thread holds ports.
    uint16_t HoldFreePort() {
        int low = 32768;
        int high = 60999;
        std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
        const int first = std::max(1024, low - 16384);
        std::uniform_int_distribution<int> below(first, std::max(first, low - 1));
        for (int attempt = 0; attempt < 256; ++attempt) {
            // The last try lets the system pick, should every port below its range be taken.
            const uint16_t wanted = attempt + 1 < 256 && low > first ? static_cast<uint16_t>(below(portChoice)) : 0;
            if (const uint16_t held = HoldPort(wanted)) {
                return held;
            }
        }
        return 0;
    }

    // Binds `wanted` (0: one the system picks) without reuse, so that no one else holds it, then
    // allows reuse and keeps it; the port, or 0.
    uint16_t HoldPort(uint16_t wanted) {
        const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(wanted);
        socklen_t length = sizeof address;
        const int on = 1;
        if (held < 0 || ::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
            if (held >= 0) {
                ::close(held);
            }
            return 0;
        }
        heldPorts.push_back(held);
        return ntohs(address.sin_port);
    }

    void Queue(const std::string& command, Script script) {
        std::lock_guard<std::mutex> lock(mutex);
        scripted[command].push_back(std::move(script));
    }

    static std::string CommandOf(const std::string& frame) {
        return frame.compare(0, 4, "TEST") == 0 ? "TEST" : frame.substr(0, 3);
    }

    static std::string WithU16(std::string text, uint16_t value) {
        text += static_cast<char>(value >> 8);
        text += static_cast<char>(value & 0xff);
        return text;
    }

    static std::string WithU32(std::string text, uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            text += static_cast<char>((value >> shift) & 0xff);
        }
        return text;
    }

    std::string ProtocolReply(const std::string& command, const std::string& frame) {
        if (command == "VER") {
            return frame.size() == 4 && frame[3] == 3 ? WithU32("ACK", apiLevel) : "NAKBad VER message";
        }
        if (command == "GET") {
            if (frame.size() != 3) {
                return "NAKBad GET message";
            }
            const uint16_t free = HoldFreePort();
            std::lock_guard<std::mutex> lock(mutex);
            handedOut.push_back(free);
            return WithU16("ACK", free);
        }
        if (command == "TSY") {
            return frame.size() > 5 ? "ACK" : "NAKBad TSY message";
        }
        if (command == "MEM") {
            return frame.size() >= 7 ? "ACK" : "NAKBad MEM message";
        }
        if (command == "MUM") {
            return frame.size() >= 4 ? "ACK" : "NAKBad MUM message";
        }
        if (command == "TEST") {
            return frame.size() == 9 ? "ACK" : "NAKBad TEST message";
        }
        return "ERRUnknown command";
    }

    void SendReply(const std::string& identity, const std::string& reply) {
        socket.send(zmq::buffer(identity), zmq::send_flags::sndmore);
        socket.send(zmq::message_t(), zmq::send_flags::sndmore);
        socket.send(zmq::buffer(reply), zmq::send_flags::none);
    }

    // Sends the late replies that are due, in the order they fall due.
    void SendDueReplies() {
        const auto now = std::chrono::steady_clock::now();
        for (auto late = lateReplies.begin(); late != lateReplies.end();) {
            if (late->due <= now) {
                SendReply(late->identity, late->reply);
                late = lateReplies.erase(late);
            } else {
                ++late;
            }
        }
    }

    void Serve() {
        while (!stopping) {
            SendDueReplies();
            zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
            if (zmq::poll(&item, 1, std::chrono::milliseconds(lateReplies.empty() ? 20 : 5)) <= 0) {
                continue;
            }
            // A REQ peer sends its identity, an empty delimiter and the request.
            std::vector<zmq::message_t> parts;
            do {
                parts.emplace_back();
                if (!socket.recv(parts.back(), zmq::recv_flags::dontwait)) {
                    parts.pop_back();
                    break;
                }
            } while (parts.back().more());
            if (parts.size() < 3) {
                continue;
            }
            Request request{parts.front().to_string(), "", parts.back().to_string()};
            request.command = CommandOf(request.frame);
            Script script{Script::PROTOCOL, ""};
            {
                std::lock_guard<std::mutex> lock(mutex);
                auto queued = scripted.find(request.command);
                if (queued != scripted.end() && !queued->second.empty()) {
                    script = queued->second.front();
                    queued->second.pop_front();
                }
            }
            std::optional<std::string> reply;
            if (script.kind == Script::LATE) {
                lateReplies.push_back(Late{std::chrono::steady_clock::now() + script.delay, request.identity,
                                           ProtocolReply(request.command, request.frame)});
            } else if (script.kind == Script::PROTOCOL || script.kind == Script::HELD) {
                reply = ProtocolReply(request.command, request.frame);
            } else if (script.kind == Script::REPLY) {
                reply = script.reply;
            }
            // Recorded before the reply goes out: a client that has its reply finds it here.
            {
                std::lock_guard<std::mutex> lock(mutex);
                requests.push_back(request);
            }
            arrived.notify_all();
            if (script.kind == Script::HELD) {
                std::unique_lock<std::mutex> lock(mutex);
                while (!answerLetGo && !stopping) {
                    arrived.wait_for(lock, std::chrono::milliseconds(20));
                }
                answerLetGo = false;
            }
            if (reply) {
                SendReply(request.identity, *reply);
            }
        }
    }

    const uint32_t apiLevel;
    zmq::context_t context;
    zmq::socket_t socket;
    int port = 0;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::map<std::string, std::deque<Script>> scripted;
    std::vector<Request> requests;
    std::vector<uint16_t> handedOut;
    // Only the serving thread uses it.
    std::vector<Late> lateReplies;
    std::vector<int> heldPorts;
    std::mt19937 portChoice{std::random_device()()};
    bool answerLetGo = false;
    std::thread worker;
};

}  // namespace testsupport
