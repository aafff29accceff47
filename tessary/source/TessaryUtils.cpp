/*
 * Helpers for the server and its tools: finding out whether a registered server still runs,
 * removing dead entries from the server registry, resolving addresses, bounding client text and
 * keeping an open-file reserve. PurgeDeadServers reads the registry under its lock, then probes
 * each entry with IsServerAlive without holding the lock. It then takes the lock again through
 * UpdateServers and removes only the entries it found dead. The other helpers share no state.
 */
#include "TessaryUtils.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

#include "AMessageContext.h"
#include "AMessagePipeProvider.h"
#include "Log.h"
#include "Process.h"
#include "RemoteDeviceHandler.h"
#include "ServerRegistry.h"
#include "SocketServerClient.h"
#include "SystemInfo.h"
#include "ZMQMessageManager.h"
#include "tsy.pb.h"

namespace TessaryUtils {

namespace {

// The shortest wait for a heartbeat when purging dead servers: servers send one every 150 ms.
const int64_t kMinimumLivenessTimeoutMs = 5000;

}  // namespace

// The cheap checks come first: a valid address, a nonzero pid and a running process. An entry
// without a heartbeat address counts as alive on its process alone. Otherwise the method
// subscribes to the heartbeat type and receives until one message decodes as a heartbeat or the
// deadline passes.
bool IsServerAlive(ServerRegistry& /*registry*/, const ServerDescriptor& server, int64_t timeoutMs, bool* timedOut) {
    // The flag is cleared first, so it reports only this call's outcome.
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (!ServerRegistry::ValidateAddress(server.address)) {
        return false;
    }
    if (server.pid == 0) {
        QZLOG_WARNING("Server descriptor has no PID");
        return false;
    }
    if (!Process(server.pid).IsRunning()) {
        QZLOG_INFO("Server '%s' at %s, pid %d is not running", server.name.c_str(), server.address.ToString().c_str(),
                   static_cast<int>(server.pid));
        return false;
    }
    if (server.heartbeatAddress.IsEmpty()) {
        return true;
    }
    QZLOG_TRACE("Testing server liveness by checking for server heartbeat");
    AMessageContext* context = ZMQMessageManager::GetInstance().GetOrCreateContext(server.address);
    AMessagePipeProvider* provider = context->GetPipeProvider();
    AMessagePipeEventListener* listener = provider->GetEventListener(server.heartbeatAddress, "", true);
    if (listener == nullptr) {
        QZLOG_TRACE("Failed: no event listener pipe");
        return false;
    }
    qz::tsy::ServerHeartbeat heartbeat;
    bool alive = false;
    bool waitTimedOut = false;
    try {
        listener->Subscribe(heartbeat.GetTypeName());
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!alive && std::chrono::steady_clock::now() < deadline) {
            std::unique_ptr<AMessage> message = listener->ReceiveNext(100, &waitTimedOut);
            // A message that fails to decode does not end the wait; the loop goes on until the
            // deadline.
            alive = message != nullptr && context->DecodeMessage(message.get(), heartbeat);
        }
    } catch (const zmq::error_t& error) {
        // A zmq error while subscribing or receiving leaves alive false, and the pipe is still
        // disposed below.
        QZLOG_TRACE("Failed to subscribe to the heartbeat: %s", error.what());
    }
    if (!alive) {
        QZLOG_TRACE("Failed to receive reply (timedOut=%d)", waitTimedOut ? 1 : 0);
        // The flag takes only the timeout flag of the last receive.
        if (timedOut != nullptr) {
            *timedOut = waitTimedOut;
        }
    }
    provider->DisposePipe(listener);
    return alive;
}

bool PurgeDeadServers(ServerRegistry& registry, int64_t timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    // A negative timeout becomes a lock timeout of 0.
    const uint64_t lockTimeoutMs = timeoutMs > 0 ? static_cast<uint64_t>(timeoutMs) : 0;
    std::vector<ServerDescriptor> servers;
    if (!registry.ReadServers(servers, lockTimeoutMs, timedOut)) {
        return false;
    }
    // Timeouts of 200 ms become 5000 and 8000 ms stays 8000. INT64_MAX falls back to 5000, since
    // adding it as milliseconds to now() in IsServerAlive would overflow the nanosecond deadline.
    const int64_t livenessTimeoutMs = timeoutMs >= kMinimumLivenessTimeoutMs && timeoutMs < INT64_MAX
                                          ? timeoutMs
                                          : kMinimumLivenessTimeoutMs;
    std::vector<ServerDescriptor> dead;
    for (const ServerDescriptor& server : servers) {
        if (!IsServerAlive(registry, server, livenessTimeoutMs)) {
            const std::string addressText = server.address.ToString();
            Log(true, "", __FILE__, __LINE__, "TessaryUtils::PurgeDeadServers", 2,
                "Server '%s' at %s appears to be dead; removing", server.name.c_str(), addressText.c_str());
            dead.push_back(server);
        }
    }
    // When no entry was found dead, the registry is not rewritten.
    if (dead.empty()) {
        return true;
    }
    // The checks took their time without the registry's lock: a server may have registered or
    // replaced a dead entry meanwhile. Only the entries found dead leave a fresh reading, which
    // is written back before anyone else can change it.
    bool readWhole = false;
    bool changed = false;
    bool written = registry.UpdateServers(
        [&](std::vector<ServerDescriptor>& current) {
            readWhole = true;
            size_t before = current.size();
            current.erase(std::remove_if(current.begin(), current.end(),
                                         [&](const ServerDescriptor& server) {
                                             // An entry is removed only when it compares equal, by
                                             // ServerDescriptor's ==, to one found dead.
                                             return std::find(dead.begin(), dead.end(), server) != dead.end();
                                         }),
                          current.end());
            changed = current.size() != before;
            return changed;
        },
        lockTimeoutMs, timedOut);
    // readWhole stays false when the updater never ran. The result is also true when the fresh
    // reading had none of the dead entries left, whatever the write returned.
    return readWhole && (written || !changed);
}

// For example, port 5555 gives the socket address "localhost:5555".
MessageAddress LocalhostAddress(int32_t port) {
    return MessageAddress(MessageAddressKind::SOCKET, "localhost:" + std::to_string(port));
}

bool ResolveHostAddress(const MessageAddress& address, MessageAddress& resolved, std::string& error) {
    error.clear();
    // A pipe's own address is concrete already; only a logical one needs its context's provider.
    resolved = address;
    if (!address.logicalName.empty()) {
        // The context is found by the address without its logical name; only that context's
        // provider resolves the logical name.
        AMessageContext* context = ZMQMessageManager::GetInstance().GetOrCreateContext(address.WithLogicalName(""));
        resolved = context->GetPipeProvider()->Resolve(address, false);
    }
    if (resolved.IsEmpty()) {
        error = "failed to resolve " + address.ToString();
        return false;
    }
    return true;
}

// For example, "device name" with 1100 bytes against 1024 gives "device name is 1100 bytes long,
// above the limit of 1024 bytes". An empty result means the text is accepted.
std::string CheckTextLength(const std::string& what, const std::string& text, size_t most) {
    if (text.size() <= most) {
        return "";
    }
    return what + " is " + std::to_string(text.size()) + " bytes long, above the limit of " + std::to_string(most) +
           " bytes";
}

// A limit of 1024 gives 256, while a limit of 100 gives 64, because 25 falls below the floor.
size_t OpenFileReserve(size_t limit) {
    return std::max<size_t>(64, limit / 4);
}

bool KeepsFileReserve(size_t wanted, std::string& refusal) {
    const size_t limit = GetOpenFileLimit();
    // A limit of SIZE_MAX is taken as no limit at all.
    if (limit == SIZE_MAX) {
        return true;
    }
    const size_t reserve = OpenFileReserve(limit);
    const size_t open = CountOpenFiles();
    // With a limit of 1024, a reserve of 256 and 700 files open, 10 more gives 966 and passes.
    // With 760 open the sum is 1026 and is refused. On success the refusal text is left untouched.
    if (open + wanted + reserve <= limit) {
        return true;
    }
    refusal = "the server has " + std::to_string(open) + " files open and keeps " + std::to_string(reserve) +
              " of its open-file limit of " + std::to_string(limit) + " free for new clients and devices";
    return false;
}

}  // namespace TessaryUtils
