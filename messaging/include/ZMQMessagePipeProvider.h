// The ZeroMQ pipe provider: makes, configures, binds or connects the socket of each pipe,
// retrying on fresh ports when a socket address is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include <zmq.hpp>

#include "AMessagePipeProvider.h"
#include "RemoteDeviceHandler.h"
#include "TransportProvider.h"

class ZMQMessageContext;

// The key a pipe is cached under: the address that was asked for and the pipe name.
struct PipeKey {
    MessageAddress address;
    std::string pipeName;

    bool operator==(const PipeKey& other) const;
};

struct PipeKeyHash {
    size_t operator()(const PipeKey& key) const;
};

enum class PipeKind { ReqRepServer = 0, ReqRepClient = 1, EventSender = 2, EventListener = 3 };

class ZMQMessagePipeProvider : public AMessagePipeProvider {
public:
    static constexpr int kCreateTries = 5;
    static constexpr int kRequestReplyTimeoutMs = 60000;
    // A socket that connects retries a missing peer at first every 100 ms, then ever more
    // rarely, up to this period: many peers that went away must not keep the process busy.
    static constexpr int kReconnectMaxIntervalMs = 10000;
    // Messages above this size are refused by the transport of sockets that receive requests or
    // events (it drops the sender's connection), before any memory is spent on them.
    static constexpr int64_t kMaxInboundMessageBytes = 256LL * 1024 * 1024;

    explicit ZMQMessagePipeProvider(ZMQMessageContext* owner);
    ~ZMQMessagePipeProvider() override;

    void Cleanup() override;
    AMessageContext* GetContext() const override;
    RemoteDeviceHandler* GetRemoteDeviceHandler() const override;
    MessageAddress Resolve(const MessageAddress& address, bool forceNew) override;
    AMessagePipeRequestReply* GetRequestReplyServer(const MessageAddress& address,
                                                    const std::string& pipeName) override;
    AMessagePipeRequestReply* GetRequestReplyClient(const MessageAddress& address,
                                                    const std::string& pipeName) override;
    AMessagePipeEventSender* GetEventSender(const MessageAddress& address,
                                            const std::string& pipeName, bool connect) override;
    AMessagePipeEventListener* GetEventListener(const MessageAddress& address,
                                                const std::string& pipeName, bool connect) override;
    AMessagePipeRequestReply* OpenSharedRequestReplyClient(const MessageAddress& address,
                                                           const std::string& pipeName) override;
    void ReleaseSharedPipe(AMessagePipe* pipe) override;
    size_t GetSharedPipeCount() const override { return sharedUsers.size(); }
    void DisposePipe(AMessagePipe* pipe) override;
    void AbortAllPipes() override;

    // The ZeroMQ endpoint of a resolved address ("inproc://..." or "tcp://..."), empty when the
    // address has no transport.
    std::string MakeEndpoint(const MessageAddress& resolved);
    // Host and port of a socket address text; a missing port is the default server port.
    static bool ParseHostPort(const std::string& text, std::string& host, int32_t& port);
    // The endpoint a bind uses: the host "localhost" binds the loopback interface only.
    static std::string MakeBindEndpoint(const std::string& endpoint);

private:
    template <typename Pipe>
    using PipeMap = std::unordered_map<PipeKey, std::unique_ptr<Pipe>, PipeKeyHash>;
    using Creator = std::function<AMessagePipe*(const MessageAddress& resolved)>;

    AMessagePipe* ResolveAddressAndCreatePipe(const char* kindText, const MessageAddress& requested,
                                              const Creator& creator);
    template <typename Pipe>
    bool DeletePipeFromMap(PipeMap<Pipe>& map, const PipeKey& key);
    std::shared_ptr<TransportProvider> GetTransportProvider(const MessageAddress& address);
    // Returns the endpoint bound to (empty after a connect).
    std::string BindOrConnect(zmq::socket_t& socket, const MessageAddress& resolved, bool connect);
    zmq::socket_t MakeSocket(zmq::socket_type type);
    void Remember(AMessagePipe* pipe, const PipeKey& key, PipeKind kind);
    // Once no pipe uses an address any more, its transport forgets what it chose for it.
    void Forget(const PipeKey& key);
    // Drops the transport of a base address that no pipe uses and that holds no choice of its
    // own: devices come and go at ever new addresses, and a transport kept for each would grow
    // the process without bound.
    void DropUnusedTransport(const std::pair<std::string, int>& transportKey);

    ZMQMessageContext* owner;
    std::map<std::pair<std::string, int>, std::shared_ptr<TransportProvider>> transportProviders;
    PipeMap<AMessagePipeRequestReply> reqRepServers;
    PipeMap<AMessagePipeRequestReply> reqRepClients;
    PipeMap<AMessagePipeEventSender> eventSenders;
    PipeMap<AMessagePipeEventListener> eventListeners;
    std::unordered_map<AMessagePipe*, std::pair<PipeKey, PipeKind>> reverseMap;
    // Pipes per requested address (of every kind and pipe name).
    std::unordered_map<PipeKey, int, PipeKeyHash> pipesPerAddress;
    // Pipes per transport (base address text and kind).
    std::map<std::pair<std::string, int>, int> pipesPerTransport;
    // Users of each pipe opened shared.
    std::unordered_map<AMessagePipe*, int> sharedUsers;
    std::unique_ptr<RemoteDeviceHandler> remoteDeviceHandler;
};
