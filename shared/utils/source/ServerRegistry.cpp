#include "ServerRegistry.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "Log.h"
#include "StringUtils.h"

namespace {

const size_t kFieldCount = 7;

bool HoldsLineBreakingByte(const std::string& text) {
    return text.find_first_of(std::string("\t\r\n\0", 4)) != std::string::npos;
}

bool ParseAddress(const std::string& text, MessageAddress& address) {
    address = MessageAddress::FromString(text);
    return !address.IsEmpty();
}

}  // namespace

ServerRegistry::ServerRegistry(const std::string& name) : name_(name), mutex_(name + ".mutex") { Initialize(); }

void ServerRegistry::Initialize() {
    std::lock_guard<std::mutex> guard(initializeMutex_);
    if (initialized_) {
        return;
    }
    // Creating joins a mutex that exists; asking first would race with its last holder leaving.
    if (!mutex_.Create()) {
        QZLOG_ERROR("Failed to create Yarrowind Server mutex");
    }
    std::shared_ptr<SharedMemory> memory = MakeSharedMemory(name_ + ".memory", kBlockSize, SharedMemory::Type::FILE);
    bool ready;
    if (memory->Exists()) {
        ready = memory->Open();
        if (!ready) {
            QZLOG_ERROR("Failed to access Yarrowind Server registry");
        }
    } else {
        ready = memory->Create();
        if (!ready) {
            QZLOG_ERROR("Failed to remember tessarys");
        }
    }
    memory_ = ready ? memory : nullptr;
    initialized_ = true;
}

void ServerRegistry::Shutdown() {
    std::lock_guard<std::mutex> guard(initializeMutex_);
    if (!initialized_) {
        return;
    }
    mutex_.Close();
    if (memory_) {
        memory_->Close();
    }
    memory_.reset();
    initialized_ = false;
}

bool ServerRegistry::ReadRegistry(std::string& text, uint64_t timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    text.clear();
    if (!initialized_ || !memory_) {
        return false;
    }
    if (!mutex_.Lock(timeoutMs, timedOut)) {
        return false;
    }
    const char* view = static_cast<const char*>(memory_->Attach(SharedMemory::Access::Read));
    if (view != nullptr) {
        text.assign(view, strnlen(view, kBlockSize));
        memory_->Detach();
    }
    mutex_.Unlock();
    return view != nullptr;
}

ServerRegistry::ReadOutcome ServerRegistry::ReadList(std::vector<ServerDescriptor>& servers, uint64_t timeoutMs,
                                                     bool* timedOut) {
    servers.clear();
    std::string text;
    if (!ReadRegistry(text, timeoutMs, timedOut)) {
        return ReadOutcome::Failed;
    }
    return DeserializeRegistry(text, servers) ? ReadOutcome::Read : ReadOutcome::BadLine;
}

bool ServerRegistry::ReadServers(std::vector<ServerDescriptor>& servers, uint64_t timeoutMs, bool* timedOut) {
    return ReadList(servers, timeoutMs, timedOut) == ReadOutcome::Read;
}

bool ServerRegistry::ParseNumber(const std::string& text, int32_t& value) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    long number = std::strtol(start, &end, 10);
    if (end == start || errno == ERANGE || number < INT32_MIN || number > INT32_MAX) {
        return false;
    }
    value = static_cast<int32_t>(number);
    return true;
}

bool ServerRegistry::DeserializeRegistry(const std::string& text, std::vector<ServerDescriptor>& servers) {
    for (const std::string& line : SplitString(text, "\n")) {
        std::vector<std::string> pieces = SplitString(line, "\t", true);
        if (!pieces.empty() && pieces.back().empty()) {
            pieces.pop_back();
        }
        if (pieces.size() < kFieldCount) {
            if (!reportedBadLine_.exchange(true)) {
                QZLOG_ERROR("unexpected syntax in line (expected seven or more entries separated by tabs), "
                            "ignoring: '%s'",
                            line.c_str());
            }
            return false;
        }
        ServerDescriptor server;
        int32_t pid = 0;
        server.name = pieces[0];
        bool parsed = !server.name.empty() && ParseAddress(pieces[1], server.address) && ParseNumber(pieces[2], pid) &&
                      ParseAddress(pieces[3], server.heartbeatAddress) &&
                      ParseAddress(pieces[4], server.memoryEventAddress) && ParseNumber(pieces[5], server.protocol) &&
                      ParseNumber(pieces[6], server.minimumProtocol);
        if (!parsed) {
            if (!reportedBadLine_.exchange(true)) {
                QZLOG_ERROR("unparseable line, ignoring: '%s'", line.c_str());
            }
            return false;
        }
        server.pid = static_cast<uint32_t>(pid);
        servers.push_back(server);
    }
    return true;
}

std::string ServerRegistry::SerializeRegistry(const std::vector<ServerDescriptor>& servers) {
    std::string text;
    for (const ServerDescriptor& server : servers) {
        text += server.name + "\t" + server.address.ToString() + "\t" + std::to_string(server.pid) + "\t" +
                server.heartbeatAddress.ToString() + "\t" + server.memoryEventAddress.ToString() + "\t" +
                std::to_string(server.protocol) + "\t" + std::to_string(server.minimumProtocol) + "\n";
    }
    return text;
}

bool ServerRegistry::WriteRegistry(const std::string& text, uint64_t timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    reportedBadLine_ = false;
    if (!initialized_ || !memory_) {
        return false;
    }
    if (!mutex_.Lock(timeoutMs, timedOut)) {
        return false;
    }
    char* view = static_cast<char*>(memory_->Attach(SharedMemory::Access::Write));
    bool complete = view != nullptr;
    if (view != nullptr) {
        size_t kept = text.size();
        if (text.size() + 1 > kBlockSize) {
            QZLOG_ERROR("truncating Yarrowind Server registry (allocated = %ld; needed = %ld)",
                        static_cast<long>(kBlockSize), static_cast<long>(text.size() + 1));
            // Only whole lines: a cut line would make every reader fail on it.
            size_t lastLineEnd = text.rfind('\n', kBlockSize - 2);
            kept = lastLineEnd == std::string::npos ? 0 : lastLineEnd + 1;
            for (const std::string& line : SplitString(text.substr(kept), "\n")) {
                QZLOG_ERROR("ServerRegistry: no room for registry entry '%s'", line.c_str());
            }
            complete = false;
        }
        std::memcpy(view, text.data(), kept);
        std::memset(view + kept, 0, kBlockSize - kept);
        memory_->Detach();
    }
    bool unlocked = mutex_.Unlock();
    return complete && unlocked;
}

bool ServerRegistry::IsStorable(const ServerDescriptor& descriptor) {
    if (descriptor.name.empty() || HoldsLineBreakingByte(descriptor.name)) {
        QZLOG_ERROR("ServerRegistry: refusing server name '%s' (empty, or holding a tab, line end or NUL)",
                    descriptor.name.c_str());
        return false;
    }
    for (const MessageAddress* address :
         {&descriptor.address, &descriptor.heartbeatAddress, &descriptor.memoryEventAddress}) {
        // Every reader refuses a line with an empty address, and a tab or line end would split it.
        if (address->IsEmpty() || HoldsLineBreakingByte(address->ToString())) {
            QZLOG_ERROR("ServerRegistry: refusing address '%s' of server '%s'", address->ToString().c_str(),
                        descriptor.name.c_str());
            return false;
        }
    }
    return true;
}

bool ServerRegistry::RewriteRegistry(const std::vector<ServerDescriptor>& servers, uint64_t timeoutMs,
                                     bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    for (const ServerDescriptor& server : servers) {
        if (!IsStorable(server)) {
            QZLOG_ERROR("ServerRegistry: failed to rewrite registry");
            return false;
        }
    }
    if (!WriteRegistry(SerializeRegistry(servers), timeoutMs, timedOut)) {
        QZLOG_ERROR("ServerRegistry: failed to rewrite registry");
        return false;
    }
    return true;
}

namespace {

bool Matches(const ServerDescriptor& entry, const ServerDescriptor& descriptor) {
    return entry.name == descriptor.name || entry.address == descriptor.address;
}

}  // namespace

bool ServerRegistry::RegisterServer(const ServerDescriptor& descriptor, uint64_t timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (!ValidateAddress(descriptor.address) || !ValidateAddress(descriptor.heartbeatAddress) ||
        !IsStorable(descriptor)) {
        return false;
    }
    std::vector<ServerDescriptor> servers;
    switch (ReadList(servers, timeoutMs, timedOut)) {
        case ReadOutcome::Failed:
            // Writing now would drop every server the block holds.
            QZLOG_ERROR("ServerRegistry: couldn't read registry, leaving it unchanged");
            return false;
        case ReadOutcome::BadLine:
            // The bad line and those after it are dropped; their servers register again at their
            // next check.
            QZLOG_WARNING("ServerRegistry: trying to rewrite registry that we couldn't read");
            break;
        case ReadOutcome::Read:
            break;
    }
    bool replaced = false;
    for (ServerDescriptor& entry : servers) {
        if (Matches(entry, descriptor)) {
            entry = descriptor;
            replaced = true;
            break;
        }
    }
    if (!replaced) {
        servers.push_back(descriptor);
    }
    return RewriteRegistry(servers, timeoutMs, timedOut);
}

bool ServerRegistry::RemoveServer(const ServerDescriptor& descriptor, uint64_t timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    std::vector<ServerDescriptor> servers;
    switch (ReadList(servers, timeoutMs, timedOut)) {
        case ReadOutcome::Failed:
            QZLOG_ERROR("ServerRegistry: couldn't read registry, leaving it unchanged");
            return false;
        case ReadOutcome::BadLine:
            QZLOG_ERROR("ServerRegistry: trying to rewrite registry that we couldn't read");
            break;
        case ReadOutcome::Read:
            break;
    }
    for (auto entry = servers.begin(); entry != servers.end(); ++entry) {
        if (Matches(*entry, descriptor)) {
            servers.erase(entry);
            return RewriteRegistry(servers, timeoutMs, timedOut);
        }
    }
    return false;
}

bool ServerRegistry::FindServerByAddress(const MessageAddress& address, ServerDescriptor& descriptor,
                                         uint64_t timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (!ValidateAddress(address)) {
        return false;
    }
    std::vector<ServerDescriptor> servers;
    if (!ReadServers(servers, timeoutMs, timedOut)) {
        return false;
    }
    for (const ServerDescriptor& server : servers) {
        if (server.address == address) {
            descriptor = server;
            return true;
        }
    }
    return false;
}

bool ServerRegistry::FindServerByName(const std::string& name, ServerDescriptor& descriptor, uint64_t timeoutMs,
                                      bool* timedOut) {
    std::vector<ServerDescriptor> servers;
    if (!ReadServers(servers, timeoutMs, timedOut)) {
        return false;
    }
    for (const ServerDescriptor& server : servers) {
        if (server.name == name) {
            descriptor = server;
            return true;
        }
    }
    return false;
}

bool ServerRegistry::ValidateAddress(const MessageAddress& address) {
    if (address.IsEmpty()) {
        QZLOG_ERROR("Failed to use empty MessageAddress");
        return false;
    }
    if (!address.logicalName.empty()) {
        QZLOG_ERROR("Failed to use logical MessageAddresses, must use AMessagePipeProvider::Resolve first on %s",
                    address.ToString().c_str());
        return false;
    }
    return true;
}

bool ServerRegistry::Recover() {
    if (!initialized_) {
        return false;
    }
    mutex_.Close();
    if (mutex_.Delete()) {
        QZLOG_VERBOSE("Deleted server registry mutex");
    }
    if (!mutex_.Create()) {
        QZLOG_ERROR("Failed to recreate server registry mutex");
        return false;
    }
    return true;
}

std::string ServerRegistry::GetProcessRegistryName() {
    const char* name = std::getenv(kNameVariable);
    return name != nullptr && *name != '\0' ? name : kDefaultName;
}

ServerRegistry& GetServerRegistry() {
    static ServerRegistry registry(ServerRegistry::GetProcessRegistryName());
    return registry;
}

std::shared_ptr<ServerRegistry> MakePrivateServerRegistry() {
    return MakePrivateServerRegistry("testYRRegistry." + std::to_string(getpid()));
}

std::shared_ptr<ServerRegistry> MakePrivateServerRegistry(const std::string& name) {
    return std::make_shared<ServerRegistry>(name);
}
