/*
 * Creates and owns the message pipes of one ZMQMessageContext, keyed by address and pipe name,
 * with one map for each kind: request/reply servers and clients, event senders and event
 * listeners. Each Get method returns the pipe already stored for its key. Otherwise it resolves
 * the address through a transport provider, cached per address text and kind, builds a socket, and
 * retries with a fresh resolution when ZeroMQ throws. A new pipe is entered in reverseMap with its
 * key and kind and counted per address and per transport. DisposePipe undoes all of this,
 * releasing the logical name and dropping the transport provider once nothing uses them.
 */
#include "ZMQMessagePipeProvider.h"

#include <cstdlib>

#include "Log.h"
#include "ZMQLoopbackAddressProvider.h"
#include "ZMQMessageContext.h"
#include "ZMQMessageManager.h"
#include "ZMQMessagePipeEventListener.h"
#include "ZMQMessagePipeEventSender.h"
#include "ZMQMessagePipeRequestReply.h"
#include "ZMQSocketAddressProvider.h"

// The pipe name is part of the key, so one address under two pipe names keys two pipes.
bool PipeKey::operator==(const PipeKey& other) const {
    return address.kind == other.address.kind && address.address == other.address.address &&
           address.logicalName == other.address.logicalName && pipeName == other.pipeName;
}

// Unsigned arithmetic wraps, so the multiplied hashes combine without overflow.
size_t PipeKeyHash::operator()(const PipeKey& key) const {
    std::hash<std::string> hash;
    uint64_t value = static_cast<uint64_t>(static_cast<int64_t>(key.address.kind)) * 4107u +
                     static_cast<uint64_t>(hash(key.address.address)) * 455877u +
                     static_cast<uint64_t>(hash(key.address.logicalName)) * 111u +
                     static_cast<uint64_t>(hash(key.pipeName));
    return static_cast<size_t>(value);
}

ZMQMessagePipeProvider::ZMQMessagePipeProvider(ZMQMessageContext* owner)
    : owner(owner), remoteDeviceHandler(std::make_unique<RemoteDeviceHandler>()) {}

// Pipes are disposed first because Cleanup ends by disconnecting remote clients through the
// handler reset next.
ZMQMessagePipeProvider::~ZMQMessagePipeProvider() {
    Cleanup();
    remoteDeviceHandler.reset();
}

AMessageContext* ZMQMessagePipeProvider::GetContext() const {
    return owner;
}

RemoteDeviceHandler* ZMQMessagePipeProvider::GetRemoteDeviceHandler() const {
    return remoteDeviceHandler.get();
}

// Splits at the last colon; with no colon the whole text is the host and the default server port
// applies, and an empty host becomes localhost. Examples: ":7000" gives localhost and 7000;
// "host:abc" fails because atoi returns 0; "host:7000x" gives 7000 because atoi stops at the first
// non-digit.
bool ZMQMessagePipeProvider::ParseHostPort(const std::string& text, std::string& host,
                                           int32_t& port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        host = text;
        port = ZMQMessageManager::kDefaultServerPort;
    } else {
        port = std::atoi(text.c_str() + colon + 1);
        if (port == 0) {
            QZLOG_ERROR("Invalid port in %s", text.c_str());
            return false;
        }
        host = text.substr(0, colon);
    }
    if (host.empty()) {
        host = "localhost";
    }
    return true;
}

namespace {

// The logical name is left out, so pipes of different logical names on one address and kind share
// one transport provider.
std::pair<std::string, int> TransportKey(const MessageAddress& address) {
    return std::make_pair(address.address, static_cast<int>(address.kind));
}

}  // namespace

// Providers are created on first use and cached. Kinds other than LOOPBACK and SOCKET, and SOCKET
// addresses whose port doesn't parse, give null and leave nothing in the cache.
std::shared_ptr<TransportProvider> ZMQMessagePipeProvider::GetTransportProvider(
    const MessageAddress& address) {
    auto key = TransportKey(address);
    auto found = transportProviders.find(key);
    if (found != transportProviders.end()) {
        return found->second;
    }
    std::shared_ptr<TransportProvider> provider;
    if (address.kind == MessageAddressKind::LOOPBACK) {
        provider = std::make_shared<ZMQLoopbackAddressProvider>(address.address);
    } else if (address.kind == MessageAddressKind::SOCKET) {
        std::string host;
        int32_t port = 0;
        if (!ParseHostPort(address.address, host, port)) {
            return nullptr;
        }
        provider = std::make_shared<ZMQSocketAddressProvider>(host, port);
    } else {
        return nullptr;
    }
    transportProviders.emplace(key, provider);
    return provider;
}

// forceNew asks the provider for a new resolution, as ResolveAddressAndCreatePipe does on retries.
// Right after resolving, the provider is dropped again when no pipe counts on its transport and it
// holds nothing.
MessageAddress ZMQMessagePipeProvider::Resolve(const MessageAddress& address, bool forceNew) {
    auto provider = GetTransportProvider(address);
    if (!provider) {
        return MessageAddress();
    }
    MessageAddress resolved = provider->Resolve(address.logicalName, forceNew);
    DropUnusedTransport(TransportKey(address));
    QZLOG_VERBOSE("Resolved address for %s is %s", address.ToString().c_str(),
                  resolved.ToString().c_str());
    return resolved;
}

std::string ZMQMessagePipeProvider::MakeEndpoint(const MessageAddress& resolved) {
    if (resolved.kind == MessageAddressKind::LOOPBACK) {
        return "inproc://" + resolved.address;
    }
    std::string host;
    int32_t port = 0;
    if (resolved.kind != MessageAddressKind::SOCKET || !ParseHostPort(resolved.address, host, port)) {
        return "";
    }
    return "tcp://" + resolved.address;
}

std::string ZMQMessagePipeProvider::MakeBindEndpoint(const std::string& endpoint) {
    // A server bound to "localhost" must be reachable from this machine only, never from the
    // network; any other host is an interface the caller chose.
    static const std::string localTcp = "tcp://localhost:";
    if (endpoint.compare(0, localTcp.size(), localTcp) == 0) {
        return "tcp://127.0.0.1:" + endpoint.substr(localTcp.size());
    }
    return endpoint;
}

// Binding returns the endpoint ZeroMQ reports as last bound, falling back to the requested text;
// connecting returns empty. bind and connect throw zmq::error_t on failure, which
// ResolveAddressAndCreatePipe catches.
std::string ZMQMessagePipeProvider::BindOrConnect(zmq::socket_t& socket,
                                                  const MessageAddress& resolved, bool connect) {
    std::string endpoint = MakeEndpoint(resolved);
    if (connect) {
        socket.set(zmq::sockopt::reconnect_ivl_max, kReconnectMaxIntervalMs);
        socket.connect(endpoint);
        return "";
    }
    endpoint = MakeBindEndpoint(endpoint);
    socket.bind(endpoint);
    std::string bound = socket.get(zmq::sockopt::last_endpoint);
    return bound.empty() ? endpoint : bound;
}

zmq::socket_t ZMQMessagePipeProvider::MakeSocket(zmq::socket_type type) {
    zmq::socket_t socket(*owner->GetZmqContext(), type);
    // Set first, so that a socket given up after a failed bind closes at once.
    socket.set(zmq::sockopt::linger, 0);
    return socket;
}

// Every pipe on one address shares a counter keyed with an empty pipe name, and every pipe on one
// transport shares a second one; Forget undoes both.
void ZMQMessagePipeProvider::Remember(AMessagePipe* pipe, const PipeKey& key, PipeKind kind) {
    reverseMap[pipe] = std::make_pair(key, kind);
    ++pipesPerAddress[PipeKey{key.address, ""}];
    ++pipesPerTransport[TransportKey(key.address)];
}

// The transport counter is erased with the last pipe of that transport. The provider releases a
// logical name only after the last pipe of the address is gone, and is then dropped if it holds
// nothing. Example: with two pipes on one address, the first Forget only decrements the count to
// 1, and the second erases it and releases the name.
void ZMQMessagePipeProvider::Forget(const PipeKey& key) {
    const auto transportKey = TransportKey(key.address);
    auto users = pipesPerTransport.find(transportKey);
    if (users != pipesPerTransport.end() && --users->second <= 0) {
        pipesPerTransport.erase(users);
    }
    auto found = pipesPerAddress.find(PipeKey{key.address, ""});
    if (found == pipesPerAddress.end() || --found->second > 0) {
        return;
    }
    pipesPerAddress.erase(found);
    auto transport = transportProviders.find(transportKey);
    if (transport != transportProviders.end() && !key.address.logicalName.empty()) {
        transport->second->Release(key.address.logicalName);
    }
    DropUnusedTransport(transportKey);
}

void ZMQMessagePipeProvider::DropUnusedTransport(const std::pair<std::string, int>& transportKey) {
    auto transport = transportProviders.find(transportKey);
    if (transport != transportProviders.end() && pipesPerTransport.count(transportKey) == 0 &&
        transport->second->HoldsNothing()) {
        transportProviders.erase(transport);
    }
}

// Tries up to kCreateTries times, asking for a new resolution after the first attempt. A
// resolution of kind NONE ends the attempts at once with null, and only zmq::error_t is caught, so
// other exceptions pass to the caller.
AMessagePipe* ZMQMessagePipeProvider::ResolveAddressAndCreatePipe(const char* kindText,
                                                                  const MessageAddress& requested,
                                                                  const Creator& creator) {
    for (int attempt = 0; attempt < kCreateTries; ++attempt) {
        MessageAddress resolved = Resolve(requested, attempt > 0);
        if (resolved.kind == MessageAddressKind::NONE) {
            return nullptr;
        }
        try {
            return creator(resolved);
        } catch (const zmq::error_t& error) {
            // The creator's socket was closed as the exception left it.
            QZLOG_VERBOSE("failed to create %s socket for %s (%s) #%u: %s", kindText,
                          requested.ToString().c_str(), resolved.ToString().c_str(),
                          static_cast<unsigned>(attempt), error.what());
        }
    }
    QZLOG_ERROR("Failed to create %s socket for %s after %u tries", kindText,
                requested.ToString().c_str(), static_cast<unsigned>(kCreateTries));
    return nullptr;
}

// The key holds the requested address, not the resolved one, so later calls with the same request
// find this router pipe.
AMessagePipeRequestReply* ZMQMessagePipeProvider::GetRequestReplyServer(
    const MessageAddress& address, const std::string& pipeName) {
    PipeKey key{address, pipeName};
    auto found = reqRepServers.find(key);
    if (found != reqRepServers.end()) {
        return found->second.get();
    }
    AMessagePipe* pipe = ResolveAddressAndCreatePipe(
        "request/reply server", address, [&](const MessageAddress& resolved) -> AMessagePipe* {
            zmq::socket_t socket = MakeSocket(zmq::socket_type::router);
            // ZeroMQ refuses inbound messages larger than kMaxInboundMessageBytes on this socket.
            socket.set(zmq::sockopt::maxmsgsize, kMaxInboundMessageBytes);
            QZLOG_TRACE("NEW Router ZMQ_SOCKET = %p, Local Identity = %s", socket.handle(),
                        pipeName.c_str());
            std::string bound = BindOrConnect(socket, resolved, false);
            // Set after binding; it bounds how long a reply send can block to
            // kRequestReplyTimeoutMs.
            socket.set(zmq::sockopt::sndtimeo, kRequestReplyTimeoutMs);
            auto created = std::make_unique<ZMQMessagePipeRequestReply>(owner, resolved,
                                                                        std::move(socket), pipeName);
            created->RememberBinding(bound);
            AMessagePipeRequestReply* result = created.get();
            // Stored before Remember, so the map and reverseMap agree for DisposePipe; an
            // exception from binding happens before this point and leaves both untouched.
            reqRepServers.emplace(key, std::move(created));
            Remember(result, key, PipeKind::ReqRepServer);
            return result;
        });
    return dynamic_cast<AMessagePipeRequestReply*>(pipe);
}

AMessagePipeRequestReply* ZMQMessagePipeProvider::GetRequestReplyClient(
    const MessageAddress& address, const std::string& pipeName) {
    PipeKey key{address, pipeName};
    auto found = reqRepClients.find(key);
    if (found != reqRepClients.end()) {
        return found->second.get();
    }
    AMessagePipe* pipe = ResolveAddressAndCreatePipe(
        "request/reply client", address, [&](const MessageAddress& resolved) -> AMessagePipe* {
            // The pipe makes its socket again this way after a lost reply.
            zmq::context_t* zmqContext = owner->GetZmqContext();
            std::string endpoint = MakeEndpoint(resolved);
            // Captures the context pointer and endpoint by value, not through the enclosing
            // lambda's references, because the pipe keeps this function after
            // GetRequestReplyClient returns.
            auto makeSocket = [zmqContext, endpoint]() {
                zmq::socket_t socket(*zmqContext, zmq::socket_type::req);
                socket.set(zmq::sockopt::linger, 0);
                socket.set(zmq::sockopt::reconnect_ivl_max, kReconnectMaxIntervalMs);
                socket.connect(endpoint);
                // Each wait for a reply is bounded by kRequestReplyTimeoutMs.
                socket.set(zmq::sockopt::rcvtimeo, kRequestReplyTimeoutMs);
                return socket;
            };
            zmq::socket_t socket = makeSocket();
            QZLOG_TRACE("NEW Req ZMQ_SOCKET = %p, Local Identity = %s", socket.handle(),
                        pipeName.c_str());
            auto created = std::make_unique<ZMQMessagePipeRequestReply>(
                owner, resolved, std::move(socket), pipeName, makeSocket);
            AMessagePipeRequestReply* result = created.get();
            reqRepClients.emplace(key, std::move(created));
            Remember(result, key, PipeKind::ReqRepClient);
            return result;
        });
    return dynamic_cast<AMessagePipeRequestReply*>(pipe);
}

// connect chooses between connecting with XPUB and binding with PUB. It is not part of the key, so
// a later call with the other value returns the first pipe.
AMessagePipeEventSender* ZMQMessagePipeProvider::GetEventSender(const MessageAddress& address,
                                                                const std::string& pipeName,
                                                                bool connect) {
    PipeKey key{address, pipeName};
    auto found = eventSenders.find(key);
    if (found != eventSenders.end()) {
        return found->second.get();
    }
    AMessagePipe* pipe = ResolveAddressAndCreatePipe(
        "event server", address, [&](const MessageAddress& resolved) -> AMessagePipe* {
            // One that connects has one subscriber, whose subscriptions it can wait for.
            zmq::socket_t socket = MakeSocket(connect ? zmq::socket_type::xpub : zmq::socket_type::pub);
            QZLOG_TRACE("NEW Pub ZMQ_SOCKET = %p", socket.handle());
            socket.set(zmq::sockopt::routing_id, resolved.ToString());
            std::string bound = BindOrConnect(socket, resolved, connect);
            auto created =
                std::make_unique<ZMQMessagePipeEventSender>(owner, resolved, std::move(socket));
            created->RememberBinding(bound);
            AMessagePipeEventSender* result = created.get();
            eventSenders.emplace(key, std::move(created));
            Remember(result, key, PipeKind::EventSender);
            return result;
        });
    return dynamic_cast<AMessagePipeEventSender*>(pipe);
}

// connect chooses binding or connecting and is not part of the key; a SUB socket delivers nothing
// until Subscribe sets a prefix.
AMessagePipeEventListener* ZMQMessagePipeProvider::GetEventListener(const MessageAddress& address,
                                                                    const std::string& pipeName,
                                                                    bool connect) {
    PipeKey key{address, pipeName};
    auto found = eventListeners.find(key);
    if (found != eventListeners.end()) {
        return found->second.get();
    }
    AMessagePipe* pipe = ResolveAddressAndCreatePipe(
        "event listener", address, [&](const MessageAddress& resolved) -> AMessagePipe* {
            zmq::socket_t socket = MakeSocket(zmq::socket_type::sub);
            socket.set(zmq::sockopt::maxmsgsize, kMaxInboundMessageBytes);
            QZLOG_TRACE("NEW Sub ZMQ_SOCKET = %p", socket.handle());
            socket.set(zmq::sockopt::routing_id, resolved.ToString());
            std::string bound = BindOrConnect(socket, resolved, connect);
            auto created =
                std::make_unique<ZMQMessagePipeEventListener>(owner, resolved, std::move(socket));
            created->RememberBinding(bound);
            AMessagePipeEventListener* result = created.get();
            eventListeners.emplace(key, std::move(created));
            Remember(result, key, PipeKind::EventListener);
            return result;
        });
    return dynamic_cast<AMessagePipeEventListener*>(pipe);
}

// Erasing destroys the pipe, whose destructor closes its socket, so the pipe is logged before
// that.
template <typename Pipe>
bool ZMQMessagePipeProvider::DeletePipeFromMap(PipeMap<Pipe>& map, const PipeKey& key) {
    auto found = map.find(key);
    if (found == map.end()) {
        QZLOG_ERROR("Can't find the message pipe");
        return false;
    }
    QZLOG_VERBOSE("Deleting the pipe %p (%s)", static_cast<void*>(found->second.get()),
                  found->second->GetAddress().ToString().c_str());
    map.erase(found);
    return true;
}

// Each call adds one user to the same cached client; ReleaseSharedPipe disposes it when the last
// user releases it.
AMessagePipeRequestReply* ZMQMessagePipeProvider::OpenSharedRequestReplyClient(const MessageAddress& address,
                                                                               const std::string& pipeName) {
    AMessagePipeRequestReply* pipe = GetRequestReplyClient(address, pipeName);
    if (pipe != nullptr) {
        ++sharedUsers[pipe];
    }
    return pipe;
}

// Pipes never opened as shared are ignored, so a pipe obtained through a plain Get call is left
// alone.
void ZMQMessagePipeProvider::ReleaseSharedPipe(AMessagePipe* pipe) {
    auto found = sharedUsers.find(pipe);
    if (found == sharedUsers.end()) {
        return;
    }
    if (--found->second == 0) {
        DisposePipe(pipe);
    }
}

// Drops the shared count, then the map entry, which destroys the pipe, then the reverseMap entry,
// then the counters. The key is copied first because erasing from reverseMap destroys the pair it
// came from.
void ZMQMessagePipeProvider::DisposePipe(AMessagePipe* pipe) {
    sharedUsers.erase(pipe);
    auto found = reverseMap.find(pipe);
    if (found == reverseMap.end()) {
        QZLOG_WARNING("Can't find the message pipe in the reverse map");
        return;
    }
    const PipeKey key = found->second.first;
    switch (found->second.second) {
        case PipeKind::ReqRepServer:
            DeletePipeFromMap(reqRepServers, key);
            break;
        case PipeKind::ReqRepClient:
            DeletePipeFromMap(reqRepClients, key);
            break;
        case PipeKind::EventSender:
            DeletePipeFromMap(eventSenders, key);
            break;
        case PipeKind::EventListener:
            DeletePipeFromMap(eventListeners, key);
            break;
    }
    reverseMap.erase(pipe);
    Forget(key);
}

// Each DisposePipe erases the first reverseMap entry, so the loop ends. Pipes held in a map but
// not in reverseMap remain there and are reported below before the transport state is cleared.
void ZMQMessagePipeProvider::Cleanup() {
    while (!reverseMap.empty()) {
        DisposePipe(reverseMap.begin()->first);
    }
    if (!reqRepServers.empty() || !reqRepClients.empty() || !eventSenders.empty() ||
        !eventListeners.empty()) {
        QZLOG_ERROR(
            "Maps are not empty, something is not right..        reqRepServers(%lu),         "
            "reqRepClients(%lu),         eventSenders(%lu),         eventListeners(%lu) ",
            static_cast<unsigned long>(reqRepServers.size()),
            static_cast<unsigned long>(reqRepClients.size()),
            static_cast<unsigned long>(eventSenders.size()),
            static_cast<unsigned long>(eventListeners.size()));
    }
    transportProviders.clear();
    pipesPerAddress.clear();
    pipesPerTransport.clear();
    remoteDeviceHandler->DisconnectAllRemoteClients();
}

// Aborts every pipe without removing any; the pipes stay owned here until they are disposed.
void ZMQMessagePipeProvider::AbortAllPipes() {
    for (auto& entry : reqRepServers) {
        entry.second->Abort();
    }
    for (auto& entry : reqRepClients) {
        entry.second->Abort();
    }
    for (auto& entry : eventSenders) {
        entry.second->Abort();
    }
    for (auto& entry : eventListeners) {
        entry.second->Abort();
    }
}
