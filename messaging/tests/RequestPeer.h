// A request/reply server answering on a thread of its own, the way a sparse device or the
// server answers a client.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "AMessagePipeRequestReply.h"

class RequestPeer {
public:
    // Called for every request; it answers (or not) through the pipe.
    using Behaviour = std::function<void(AMessagePipeRequestReply& pipe, const AMessage& request)>;

    RequestPeer(AMessagePipeRequestReply* pipe, Behaviour behaviour)
        : pipe(pipe), behaviour(std::move(behaviour)), thread([this] { Run(); }) {}
    ~RequestPeer() {
        stop = true;
        thread.join();
    }
    RequestPeer(const RequestPeer&) = delete;
    RequestPeer& operator=(const RequestPeer&) = delete;

    int Handled() const { return handled.load(); }

private:
    void Run() {
        while (!stop) {
            std::unique_ptr<AMessage> request = pipe->ReceiveNext(20, nullptr);
            if (request) {
                behaviour(*pipe, *request);
                ++handled;
            }
        }
    }

    AMessagePipeRequestReply* pipe;
    Behaviour behaviour;
    std::atomic<bool> stop{false};
    std::atomic<int> handled{0};
    std::thread thread;
};
