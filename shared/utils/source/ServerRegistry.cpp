#include "ServerRegistry.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <unistd.h>

#include "Log.h"
#include "LogCollector.h"
#include "SharedMemoryPosix.h"
#include "StringUtils.h"

namespace {

const size_t kFieldCount = 7;

// The warnings and errors among `entries`: what tells why opening failed (verbose lines, such as
// those of a sweep of left-over objects, come and go).
std::vector<LogCollector::Entry> Problems(const std::vector<LogCollector::Entry>& entries) {
    std::vector<LogCollector::Entry> problems;
    for (const LogCollector::Entry& entry : entries) {
        if (entry.level <= kLogLevelWarning) {
            problems.push_back(entry);
        }
    }
    return problems;
}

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
    LogCollector collector(true);
    OpenObjects();
    openFailure_ = Problems(collector.Entries());
    initialized_ = true;
}

bool ServerRegistry::OpenObjects() {
    // Every process creates: creating joins the mutex and the block when they exist, so no
    // process depends on another having finished making them. Asking first would race with a
    // creator that has made the backing file but not yet given it its length, and would leave
    // for good a block that a creator which died at that moment left short; creating gives the
    // file its length again.
    if (!mutex_.IsOpen() && !mutex_.Create()) {
        QZLOG_ERROR("Failed to create Yarrowind Server mutex");
    }
    if (!memory_) {
        auto memory = std::make_shared<SharedMemoryPosix>(name_ + ".memory", kBlockSize, SharedMemory::Type::FILE);
        if (memory->Create()) {
            memory_ = memory;
        } else {
            QZLOG_ERROR("Failed to remember tessarys");
        }
    }
    return mutex_.IsOpen() && memory_;
}

bool ServerRegistry::IsReady() {
    if (!initialized_) {
        return false;
    }
    std::lock_guard<std::mutex> guard(initializeMutex_);
    if (!initialized_) {
        return false;
    }
    if (mutex_.IsOpen() && memory_) {
        return true;
    }
    // What could not be opened is tried again on each use, so that a registry out of reach for a
    // moment does not stay lost to this process. The failure was logged when it was met; a retry
    // that fails the same way stays quiet, and only a new cause is logged (once).
    std::vector<LogCollector::Entry> failure;
    bool ready;
    {
        LogCollector collector(false);
        ready = OpenObjects();
        failure = Problems(collector.Entries());
    }
    if (ready) {
        openFailure_.clear();
    } else if (failure != openFailure_) {
        for (const LogCollector::Entry& entry : failure) {
            Log(false, "", __FILE__, __LINE__, "ServerRegistry::IsReady", entry.level, "%s", entry.message.c_str());
        }
        openFailure_ = failure;
    }
    return ready;
}

bool ServerRegistry::IsAvailable() { return IsReady(); }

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
    if (!IsReady()) {
        return false;
    }
    if (!mutex_.Lock(timeoutMs, timedOut)) {
        return false;
    }
    // Copied out rather than mapped: another program may cut the file short at any moment, and
    // a mapped page that is gone would kill this process. The text ends where the file does.
    char block[kBlockSize];
    size_t count = 0;
    bool read = memory_->ReadBytes(0, block, kBlockSize, &count);
    if (read) {
        text.assign(block, strnlen(block, count));
    }
    mutex_.Unlock();
    return read;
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
    if (!IsReady()) {
        return false;
    }
    if (!mutex_.Lock(timeoutMs, timedOut)) {
        return false;
    }
    bool complete = true;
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
    char block[kBlockSize] = {};
    std::memcpy(block, text.data(), kept);
    // Written through the file, not a mapping, for the reason ReadRegistry gives; a block cut
    // short gets its whole length back first.
    bool written = memory_->WriteBytes(0, block, kBlockSize);
    bool unlocked = mutex_.Unlock();
    return written && complete && unlocked;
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
    // An entry that no reader could parse back (read from a block that another program wrote,
    // say with a carriage return in its name) is dropped like a bad line, so that it cannot
    // block every later registration and purge.
    std::vector<ServerDescriptor> storable;
    storable.reserve(servers.size());
    for (const ServerDescriptor& server : servers) {
        if (IsStorable(server)) {
            storable.push_back(server);
        } else {
            QZLOG_WARNING("ServerRegistry: dropping registry entry of server '%s' that cannot be written back",
                          EscapeControlBytes(server.name).c_str());
        }
    }
    if (!WriteRegistry(SerializeRegistry(storable), timeoutMs, timedOut)) {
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

bool ServerRegistry::Update(const std::function<bool(std::vector<ServerDescriptor>&)>& change, int badLineLevel,
                            uint64_t timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    // One hold of the (recursive) lock from the read to the write: another process's update
    // falling in between would otherwise be lost, or bring back an entry it had removed.
    if (!IsReady()) {
        return false;  // why was logged when it was met
    }
    if (!mutex_.Lock(timeoutMs, timedOut)) {
        QZLOG_ERROR("ServerRegistry: couldn't read registry, leaving it unchanged");
        return false;
    }
    bool result = false;
    std::vector<ServerDescriptor> servers;
    switch (ReadList(servers, timeoutMs, timedOut)) {
        case ReadOutcome::Failed:
            // Writing now would drop every server the block holds.
            QZLOG_ERROR("ServerRegistry: couldn't read registry, leaving it unchanged");
            break;
        case ReadOutcome::BadLine:
            if (badLineLevel < 0) {
                break;
            }
            // The bad line and those after it are dropped; their servers register again at their
            // next check.
            Log(false, "", __FILE__, __LINE__, "ServerRegistry::Update", badLineLevel,
                "ServerRegistry: trying to rewrite registry that we couldn't read");
            result = change(servers) && RewriteRegistry(servers, timeoutMs, timedOut);
            break;
        case ReadOutcome::Read:
            result = change(servers) && RewriteRegistry(servers, timeoutMs, timedOut);
            break;
    }
    mutex_.Unlock();
    return result;
}

bool ServerRegistry::UpdateServers(const std::function<bool(std::vector<ServerDescriptor>&)>& change,
                                   uint64_t timeoutMs, bool* timedOut) {
    return Update(change, -1, timeoutMs, timedOut);
}

bool ServerRegistry::RegisterServer(const ServerDescriptor& descriptor, uint64_t timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (!ValidateAddress(descriptor.address) || !ValidateAddress(descriptor.heartbeatAddress) ||
        !IsStorable(descriptor)) {
        return false;
    }
    return Update(
        [&](std::vector<ServerDescriptor>& servers) {
            for (ServerDescriptor& entry : servers) {
                if (Matches(entry, descriptor)) {
                    entry = descriptor;
                    return true;
                }
            }
            servers.push_back(descriptor);
            return true;
        },
        kLogLevelWarning, timeoutMs, timedOut);
}

bool ServerRegistry::RemoveServer(const ServerDescriptor& descriptor, uint64_t timeoutMs, bool* timedOut) {
    return Update(
        [&](std::vector<ServerDescriptor>& servers) {
            for (auto entry = servers.begin(); entry != servers.end(); ++entry) {
                if (Matches(*entry, descriptor)) {
                    servers.erase(entry);
                    return true;
                }
            }
            return false;
        },
        kLogLevelError, timeoutMs, timedOut);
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

namespace {

// The process-wide registry and those it replaced. Replaced ones are shut down but kept, since
// callers may hold on to them; they read nothing and write nothing any more.
struct ProcessRegistries {
    std::mutex mutex;
    std::vector<std::unique_ptr<ServerRegistry>> all;
    ServerRegistry* current = nullptr;
};

ProcessRegistries& GetProcessRegistries() {
    static ProcessRegistries registries;
    return registries;
}

}  // namespace

ServerRegistry& GetServerRegistry() {
    ProcessRegistries& registries = GetProcessRegistries();
    std::lock_guard<std::mutex> guard(registries.mutex);
    if (registries.current == nullptr) {
        registries.all.push_back(std::make_unique<ServerRegistry>(ServerRegistry::GetProcessRegistryName()));
        registries.current = registries.all.back().get();
    }
    return *registries.current;
}

void ForgetProcessServerRegistry() {
    ProcessRegistries& registries = GetProcessRegistries();
    std::lock_guard<std::mutex> guard(registries.mutex);
    if (registries.current != nullptr) {
        registries.current->Shutdown();
        registries.current = nullptr;
    }
}

std::shared_ptr<ServerRegistry> MakePrivateServerRegistry() {
    return MakePrivateServerRegistry("testYRRegistry." + std::to_string(getpid()));
}

std::shared_ptr<ServerRegistry> MakePrivateServerRegistry(const std::string& name) {
    return std::make_shared<ServerRegistry>(name);
}
