// The ZeroMQ message manager, one per process. It owns the single ZeroMQ context in which every
// socket of its messaging contexts is made.
//
// At process exit the manager forgets its contexts without closing them, so that nothing at
// exit waits on a socket; an orderly tear-down is Shutdown.
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>

#include <zmq.hpp>

#include "AMessageManager.h"
#include "ZMQMessageContext.h"

// Hash and equality of addresses as map keys: kind, address text and logical name.
struct MessageAddressHash {
    size_t operator()(const MessageAddress& address) const;
};
struct MessageAddressEqual {
    bool operator()(const MessageAddress& a, const MessageAddress& b) const;
};

class ZMQMessageManager : public AMessageManager {
public:
    static constexpr int kDefaultServerPort = 17975;

    // The process-wide manager, made on first call (thread-safe).
    static ZMQMessageManager& GetInstance();

    ZMQMessageManager();
    ~ZMQMessageManager() override;

    void Shutdown() override;
    MessageAddress GetDefaultLocalAddress() override;
    MessageAddress GetServerAddress() override;
    MessageAddress GetDefaultServerAddress() override;
    MessageAddress GetNullAddress() override;
    AMessageContext* GetOrCreateContext(const MessageAddress& address) override;
    AMessageContext* FindContext(const MessageAddress& address) override;

    // Whether the ZeroMQ context exists (from the first GetOrCreateContext until Shutdown).
    bool HasZmqContext() const { return zmqContext != nullptr; }

    // How many sockets the ZeroMQ context lets this process make: as many as it may open files,
    // less a few for files of its own, and no more than ZeroMQ itself can handle.
    static int MaxSockets();

private:
    std::unique_ptr<zmq::context_t> zmqContext;
    std::unordered_map<MessageAddress, std::unique_ptr<ZMQMessageContext>, MessageAddressHash,
                       MessageAddressEqual>
        contexts;
};
