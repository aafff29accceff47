#include "ZMQMessageManager.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "Log.h"
#include "ServerRegistry.h"

size_t MessageAddressHash::operator()(const MessageAddress& address) const {
    std::hash<std::string> hash;
    uint64_t value = static_cast<uint64_t>(static_cast<int64_t>(address.kind)) * 37u +
                     static_cast<uint64_t>(hash(address.address)) * 4107u +
                     static_cast<uint64_t>(hash(address.logicalName));
    return static_cast<size_t>(value);
}

bool MessageAddressEqual::operator()(const MessageAddress& a, const MessageAddress& b) const {
    return a.kind == b.kind && a.address == b.address && a.logicalName == b.logicalName;
}

ZMQMessageManager& ZMQMessageManager::GetInstance() {
    static ZMQMessageManager instance;
    return instance;
}

ZMQMessageManager::ZMQMessageManager() = default;

ZMQMessageManager::~ZMQMessageManager() {
    // At process exit other threads may still hold pipes, and closing sockets or terminating
    // ZeroMQ could wait on them: the contexts and the ZeroMQ context are left to the OS.
    for (auto& entry : contexts) {
        (void)entry.second.release();
    }
    (void)zmqContext.release();
}

void ZMQMessageManager::Shutdown() {
    contexts.clear();
    if (zmqContext) {
        // Every socket is closed by now, with linger 0, so this returns at once.
        zmqContext->close();
        zmqContext.reset();
    }
}

MessageAddress ZMQMessageManager::GetDefaultLocalAddress() {
    return MessageAddress(MessageAddressKind::LOOPBACK, "default", "");
}

MessageAddress ZMQMessageManager::GetDefaultServerAddress() {
    return MessageAddress(MessageAddressKind::SOCKET,
                          "localhost:" + std::to_string(kDefaultServerPort), "");
}

MessageAddress ZMQMessageManager::GetNullAddress() {
    return MessageAddress();
}

namespace {

// Whether the text reads as a decimal int the way std::stoi reads one: leading blanks, an
// optional sign, at least one digit, anything after the digits ignored, the value in range.
bool ReadsAsPort(const char* text) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    return end != text && errno != ERANGE && value >= INT_MIN && value <= INT_MAX;
}

}  // namespace

MessageAddress ZMQMessageManager::GetServerAddress() {
    const char* variable = std::getenv("QZ_TSY_ADDRESS");
    if (variable != nullptr) {
        MessageAddress address = MessageAddress::FromString(variable);
        if (address.kind != MessageAddressKind::NONE) {
            return address;
        }
        if (ReadsAsPort(variable)) {
            return MessageAddress(MessageAddressKind::SOCKET, std::string("localhost:") + variable,
                                  "");
        }
        QZLOG_ERROR("Invalid address or port for server: %s", variable);
    }

    std::vector<ServerDescriptor> servers;
    if (GetServerRegistry().ReadServers(servers, 5000, nullptr)) {
        if (servers.size() == 1) {
            return servers.front().address;
        }
        if (servers.size() > 1) {
            QZLOG_WARNING("More than one TSY is running: set QZ_TSY_ADDRESS to select one");
        }
    }
    return GetDefaultServerAddress();
}

int ZMQMessageManager::MaxSockets() {
    // Files that are not sockets of the context: standard streams, logs, shared memory, pipes to
    // children, the context's own.
    const rlim_t kReservedFiles = 64;
    const int kFewest = 64;
    rlimit limit{};
    rlim_t files = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        files = limit.rlim_cur;
    } else if (limit.rlim_cur == RLIM_INFINITY) {
        files = static_cast<rlim_t>(INT_MAX);
    }
    const rlim_t usable = files > kReservedFiles ? files - kReservedFiles : 0;
    // ZeroMQ's own ceiling (what its poller can watch).
    int ceiling = INT_MAX;
    if (void* probe = zmq_ctx_new()) {
        int socketLimit = zmq_ctx_get(probe, ZMQ_SOCKET_LIMIT);
        if (socketLimit > 0) {
            ceiling = socketLimit;
        }
        zmq_ctx_term(probe);
    }
    return std::max(kFewest, static_cast<int>(std::min<rlim_t>(usable, static_cast<rlim_t>(ceiling))));
}

AMessageContext* ZMQMessageManager::FindContext(const MessageAddress& address) {
    auto found = contexts.find(address);
    return found == contexts.end() ? nullptr : found->second.get();
}

AMessageContext* ZMQMessageManager::GetOrCreateContext(const MessageAddress& address) {
    if (AMessageContext* existing = FindContext(address)) {
        return existing;
    }
    if (!zmqContext) {
        zmqContext = std::make_unique<zmq::context_t>(1, MaxSockets());
    }
    auto context = std::make_unique<ZMQMessageContext>(address, zmqContext.get());
    AMessageContext* result = context.get();
    contexts.emplace(address, std::move(context));
    return result;
}
