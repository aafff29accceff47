// A stand-in for the mirroring side of the server package on a real device: the ROUTER that the
// server's write side sends a block's packets to, and the DEALER with which the device sends its
// own transfers to the server's read side. Both sit on 127.0.0.1; a test connects the server's
// sync to them directly, or through the qzlink stand-in's forwards and reverses.
//
// Packets (one frame after an empty delimiter, little-endian fields): START 1 + generation (8),
// DATA 2 + offset (8) + n (8) + n bytes, STOP 3 + cancelled (1), sync request 255 + counter (8).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>
#include <zmq.hpp>

namespace testsupport {

class SyncDevicePeer {
public:
    struct Packet {
        uint8_t type = 0;
        std::string bytes;  // the whole packet frame, type byte included

        uint64_t U64(size_t at) const {
            uint64_t value = 0;
            for (int i = 7; i >= 0; --i) {
                value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
            }
            return value;
        }
        // DATA: offset, length and payload.
        uint64_t Offset() const { return U64(1); }
        uint64_t Length() const { return U64(9); }
        std::string Payload() const { return bytes.substr(17); }
    };

    // Binds the receiving ROUTER on `port` of 127.0.0.1 (the device's write port that the
    // server's forward leads to), or on a free port for 0. With a `receiveBuffer` (bytes), the
    // peer takes at most that much off the network and queues one packet ahead of its reader,
    // so that once it stops reading the sender is held up soon, as by a device that hangs.
    explicit SyncDevicePeer(int port = 0, int receiveBuffer = 0) : router(context, zmq::socket_type::router) {
        router.set(zmq::sockopt::linger, 0);
        if (receiveBuffer > 0) {
            router.set(zmq::sockopt::rcvhwm, 1);
            router.set(zmq::sockopt::rcvbuf, receiveBuffer);
        }
        router.bind(port != 0 ? "tcp://127.0.0.1:" + std::to_string(port) : std::string("tcp://127.0.0.1:*"));
        const std::string endpoint = router.get(zmq::sockopt::last_endpoint);
        routerPort = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
        MakeDealer("device");
    }

    // The port the server's write side connects to.
    int RouterPort() const { return routerPort; }
    // Connects the device's DEALER to the server's read side.
    void ConnectTo(int port) {
        readPort = port;
        dealer->connect("tcp://127.0.0.1:" + std::to_string(port));
    }
    // The read side's port the DEALER connects to (0: none yet).
    int ReadPort() const { return readPort; }
    // Closes the DEALER at once, as a device that closes its socket does (what it sent still goes
    // out), and connects a new one under `identity` to the same read side.
    void ConnectAgain(const std::string& identity = "device") {
        Disconnect(identity);
        ConnectTo(readPort);
    }
    // Closes the DEALER as ConnectAgain does, and makes a new one under `identity` that connects
    // nowhere until ConnectTo: a device between two connections.
    void Disconnect(const std::string& identity = "device") {
        CloseDealer(std::chrono::seconds(5));
        MakeDealer(identity);
    }

    // From here on takes at most `bytesPerSecond` (packet frames) off the server, as a device that
    // reads steadily but slowly (behind a slow link) does: each Receive first waits until what was
    // received so far is due. 0: as fast as packets come. Goes with a small `receiveBuffer`, so that
    // little waits ahead of the reader.
    void SetPace(uint64_t bytesPerSecond) {
        pace = bytesPerSecond;
        paceStart = std::chrono::steady_clock::now();
        paced = 0;
    }

    // The next packet the server sent, within `timeout`; false when none came.
    bool Receive(Packet& packet, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (pace > 0) {
            std::this_thread::sleep_until(paceStart + std::chrono::microseconds(paced * 1000000 / pace));
        }
        zmq::pollitem_t item = {static_cast<void*>(router), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, timeout) <= 0) {
            return false;
        }
        std::vector<zmq::message_t> frames;
        zmq::message_t frame;
        do {
            if (!router.recv(frame, zmq::recv_flags::none)) {
                return false;
            }
            frames.push_back(std::move(frame));
            frame = zmq::message_t();
        } while (frames.back().more());
        if (frames.size() != 3 || frames[1].size() != 0 || frames[2].size() == 0) {
            return false;
        }
        packet.bytes = frames[2].to_string();
        packet.type = static_cast<uint8_t>(packet.bytes[0]);
        paced += packet.bytes.size();
        return true;
    }

    // Sends one packet frame (as it is) to the server's read side.
    bool SendFrame(const std::string& frame) { return SendMessage({std::string(), frame}); }
    // Sends a message of these frames (the empty delimiter is not added) to the server's read side,
    // as anyone who reaches its port may.
    bool SendMessage(const std::vector<std::string>& frames) {
        zmq::pollitem_t item = {static_cast<void*>(*dealer), 0, ZMQ_POLLOUT, 0};
        if (frames.empty() || zmq::poll(&item, 1, std::chrono::seconds(10)) <= 0) {
            return false;
        }
        for (size_t i = 0; i + 1 < frames.size(); ++i) {
            if (!dealer->send(zmq::buffer(frames[i]), zmq::send_flags::sndmore)) {
                return false;
            }
        }
        return dealer->send(zmq::buffer(frames.back()), zmq::send_flags::none).has_value();
    }

    // How many times the server's read side (or the relay in between) dropped the DEALER's
    // connection so far (those of the DEALERs closed by ConnectAgain included); the DEALER connects
    // again by itself.
    int Disconnects() {
        zmq::message_t frame;
        // An event is two frames: its number and value, then the address.
        while (dealerEvents && dealerEvents->recv(frame, zmq::recv_flags::dontwait)) {
            disconnects += frame.more() ? 1 : 0;
        }
        return disconnects;
    }

    static std::string U64(uint64_t value) {
        std::string out;
        for (int i = 0; i < 8; ++i) {
            out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        }
        return out;
    }
    static std::string Start(uint64_t generation) { return std::string(1, '\x01') + U64(generation); }
    static std::string Data(uint64_t offset, const std::string& payload) {
        return std::string(1, '\x02') + U64(offset) + U64(payload.size()) + payload;
    }
    static std::string Stop(bool cancelled) { return std::string(1, '\x03') + std::string(1, cancelled ? 1 : 0); }
    static std::string SyncRequest() { return std::string(1, '\xff') + U64(0); }

    // A chunk as a block's compressed mirror carries it (one zlib stream per chunk), and back;
    // empty when zlib refuses.
    static std::string Compress(const std::string& bytes) {
        std::vector<uint8_t> out(compressBound(bytes.size()));
        uLongf length = out.size();
        if (compress(out.data(), &length, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()) != Z_OK) {
            return "";
        }
        return std::string(reinterpret_cast<char*>(out.data()), length);
    }
    static std::string Uncompress(const std::string& bytes, size_t capacity) {
        std::vector<uint8_t> out(capacity);
        uLongf length = out.size();
        if (uncompress(out.data(), &length, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()) != Z_OK) {
            return "";
        }
        return std::string(reinterpret_cast<char*>(out.data()), length);
    }

    // The block as the device holds it, put together from the packets it receives as the device's
    // server package does: DATA lands as it comes, the generation word takes a START's generation at
    // once, and the device's readers, kept out during a transfer, are let in by its STOP. It counts
    // the times the word went back, the bytes that did not fit, and (once told what to expect) the
    // times readers were let in early and on time.
    struct Copy {
        Copy(uint64_t size, bool compressed, uint64_t maxChunk)
            : bytes(size, '\0'), compressed(compressed), maxChunk(maxChunk) {}

        // A new mirror of the same block: its packets are read as its description says, and the
        // block takes the size it gives (keeping the bytes both sizes hold), as a device maps it anew.
        void Describe(uint64_t size, bool compress, uint64_t chunk) {
            bytes.resize(size, '\0');
            compressed = compress;
            maxChunk = chunk;
        }

        // Takes one packet; false for one that breaks the protocol or does not fit the block.
        bool Take(const Packet& packet) {
            committed = false;
            letIn = false;
            if (packet.type == 1 && packet.bytes.size() == 9) {
                wentBack += packet.U64(1) < generation ? 1 : 0;
                generation = packet.U64(1);
                ++starts;
                return true;
            }
            if (packet.type == 3 && packet.bytes.size() == 2) {
                letIn = true;
                committed = packet.bytes[1] == 0;
                cancelled += committed ? 0 : 1;
                if (expecting && generation >= wanted) {
                    const bool holds = bytes == expected;
                    early += holds ? 0 : 1;
                    onTime += holds && committed ? 1 : 0;
                }
                return true;
            }
            if (packet.type != 2 || packet.bytes.size() < 17 || packet.Length() != packet.bytes.size() - 17) {
                return false;
            }
            const std::string data = compressed ? Uncompress(packet.Payload(), maxChunk) : packet.Payload();
            if (packet.Offset() > bytes.size() || data.size() > bytes.size() - packet.Offset()) {
                unfit += data.size();
                return false;
            }
            bytes.replace(packet.Offset(), data.size(), data);
            received += data.size();
            repeated += offsets.insert(packet.Offset()).second ? 0 : data.size();
            return true;
        }

        // A write of the device's own (whose transfer it sends to the server): `data` lands at
        // `offset` and the word takes `written`, as a device writer sets it.
        void Write(uint64_t written, uint64_t offset, const std::string& data) {
            bytes.replace(offset, data.size(), data);
            wentBack += written < generation ? 1 : 0;
            generation = written;
        }
        // From here on, readers let in while the word says `at` or later must find `whole`: each
        // time they would not is counted in `early`.
        void Expect(std::string whole, uint64_t at) {
            expected = std::move(whole);
            wanted = at;
            expecting = true;
        }

        std::string bytes;
        // The generation word: the generation of the last START (or of the device's own write).
        uint64_t generation = 0;
        // Times the word was set below what it held, and readers were let in early, and by a
        // committed STOP to what they must find (see Expect).
        int wentBack = 0;
        int early = 0;
        int onTime = 0;
        // The last packet taken was a STOP (the device's readers were let in), and one that was not
        // cancelled.
        bool letIn = false;
        bool committed = false;
        // Block bytes received in DATA packets, of them those at an offset received before, and
        // those of DATA that did not fit the block (which the copy refused).
        uint64_t received = 0;
        uint64_t repeated = 0;
        uint64_t unfit = 0;
        int starts = 0;
        int cancelled = 0;

    private:
        bool compressed;
        uint64_t maxChunk;
        std::set<uint64_t> offsets;
        bool expecting = false;
        std::string expected;
        uint64_t wanted = 0;
    };

    // What the DEALER still holds is dropped: the peer goes away with the test.
    ~SyncDevicePeer() { CloseDealer(std::chrono::milliseconds(0)); }

private:
    // ZeroMQ's I/O thread hands a monitor each event of the DEALER's connections and waits until
    // the monitor's reader could take it: with the reader closed first, the drop of a connection
    // the closed DEALER still lingers on would hold that thread for good, and with it every socket
    // of the peer. So the DEALER stops telling, then is closed (what it sent still goes out within
    // `linger`), and only then is its reader closed.
    void CloseDealer(std::chrono::milliseconds linger) {
        Disconnects();
        zmq_socket_monitor(dealer->handle(), nullptr, 0);
        Disconnects();
        dealer->set(zmq::sockopt::linger, static_cast<int>(linger.count()));
        dealer.reset();
        dealerEvents.reset();
    }
    void MakeDealer(const std::string& identity) {
        dealer = std::make_unique<zmq::socket_t>(context, zmq::socket_type::dealer);
        dealer->set(zmq::sockopt::linger, 0);
        dealer->set(zmq::sockopt::routing_id, identity);
        // Each DEALER's monitor has an address of its own: the one before may not be gone yet.
        const std::string address = "inproc://dealer-events-" + std::to_string(++dealers);
        if (zmq_socket_monitor(dealer->handle(), address.c_str(), ZMQ_EVENT_DISCONNECTED) == 0) {
            dealerEvents = std::make_unique<zmq::socket_t>(context, zmq::socket_type::pair);
            dealerEvents->set(zmq::sockopt::linger, 0);
            dealerEvents->connect(address);
        }
    }

    zmq::context_t context{1};
    zmq::socket_t router;
    std::unique_ptr<zmq::socket_t> dealer;
    std::unique_ptr<zmq::socket_t> dealerEvents;
    int dealers = 0;
    int readPort = 0;
    int disconnects = 0;
    int routerPort = 0;
    uint64_t pace = 0;
    std::chrono::steady_clock::time_point paceStart;
    uint64_t paced = 0;
};

}  // namespace testsupport
