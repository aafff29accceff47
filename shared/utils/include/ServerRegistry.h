// The per-user list of running servers, through which programs on one workstation find a server
// without being told its address. It is a text of at most 1023 bytes in a 1024-byte FILE-type
// shared-memory block (which outlives every process), guarded by a named mutex: one line per
// server, seven TAB-separated fields (name, address, pid, heartbeat address, memory-event
// address, protocol, minimum protocol), each line ended by a line feed, in registration order.
//
// A registry named N uses the mutex N + ".mutex" and the block N + ".memory". The process-wide
// registry (GetServerRegistry) is named by the environment variable QZ_TSY_REGISTRY when it is
// set and not empty, else "QZYRRegistry"; tests and servers that must not meet the user's own
// servers give it their own name there.
//
// Every operation on the block takes a time-out for the registry mutex in milliseconds (0 tries
// once, SharedMutex::kWaitForever or more waits without limit) and an optional timed-out flag,
// cleared on entry and set when the mutex was not had in time. A read that cannot reach the block
// fails; it never passes for an empty registry, so nobody rewrites the registry from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LogCollector.h"
#include "MessageAddress.h"
#include "ServerDescriptor.h"
#include "SharedMemoryPosix.h"
#include "SharedMutex.h"

class ServerRegistry {
public:
    static constexpr uint64_t kBlockSize = 1024;
    static constexpr int32_t kDefaultPort = 17975;
    static constexpr const char* kDefaultName = "QZYRRegistry";
    static constexpr const char* kNameVariable = "QZ_TSY_REGISTRY";

    // Names the registry's objects after `name` and opens or creates them.
    explicit ServerRegistry(const std::string& name);
    ServerRegistry(const ServerRegistry&) = delete;
    ServerRegistry& operator=(const ServerRegistry&) = delete;

    // Creates (or joins) the mutex and the block, once; every process does it the same way, so
    // racing or crashed creators never leave one without the registry, and a backing file left
    // short gets its length back. Failures are logged here; what could not be opened is tried
    // again at each later read or write, which fail until it succeeds. Those retries log only a
    // cause that differs from the one last logged.
    void Initialize();
    // Closes the mutex and the block; Initialize may open them again.
    void Shutdown();

    // The registry text (the block's bytes up to the first zero byte).
    bool ReadRegistry(std::string& text, uint64_t timeoutMs, bool* timedOut = nullptr);
    // The registered servers. False when the block could not be read, or when a line is bad:
    // `servers` then holds the entries before that line.
    bool ReadServers(std::vector<ServerDescriptor>& servers, uint64_t timeoutMs, bool* timedOut = nullptr);
    // Appends the entries of a registry text to `servers`; false at the first bad line (reported
    // once after each write of this process).
    bool DeserializeRegistry(const std::string& text, std::vector<ServerDescriptor>& servers);
    static std::string SerializeRegistry(const std::vector<ServerDescriptor>& servers);
    // Replaces the block's content. A text that does not fit is cut after its last whole line
    // that fits, the dropped lines are logged, and the result is false; false too when nothing
    // was written.
    bool WriteRegistry(const std::string& text, uint64_t timeoutMs, bool* timedOut = nullptr);
    // Writes `servers`, dropping (with a warning) every entry no reader could parse back.
    bool RewriteRegistry(const std::vector<ServerDescriptor>& servers, uint64_t timeoutMs, bool* timedOut = nullptr);

    // Whether the mutex and the block are open (trying again what could not be opened).
    bool IsAvailable();

    // Reads the list, lets `change` edit it and, when `change` returns true, writes it back, all
    // under one hold of the registry mutex, so that no other update falls in between. False when
    // the list cannot be read whole (nothing is changed then), or `change` or the write says so.
    bool UpdateServers(const std::function<bool(std::vector<ServerDescriptor>&)>& change, uint64_t timeoutMs,
                       bool* timedOut = nullptr);

    // Replaces the first entry with the same name or the same address, else appends. Refuses an
    // empty or logical address or heartbeat address, an empty memory-event address, and a name
    // that is empty or holds a tab, a line end or a NUL byte.
    bool RegisterServer(const ServerDescriptor& descriptor, uint64_t timeoutMs, bool* timedOut = nullptr);
    // Erases the first entry with the same name or the same address; false when there is none.
    bool RemoveServer(const ServerDescriptor& descriptor, uint64_t timeoutMs, bool* timedOut = nullptr);
    // The first entry whose address equals `address` (kind, text and logical name).
    bool FindServerByAddress(const MessageAddress& address, ServerDescriptor& descriptor, uint64_t timeoutMs,
                             bool* timedOut = nullptr);
    // The first entry whose name equals `name` exactly.
    bool FindServerByName(const std::string& name, ServerDescriptor& descriptor, uint64_t timeoutMs,
                          bool* timedOut = nullptr);

    // Whether an address may be stored or looked up: not empty and not logical.
    static bool ValidateAddress(const MessageAddress& address);

    // Replaces a registry mutex that stays owned: gives up this thread's ownerships and this
    // process's handle, and creates the mutex again (a fresh one when no other process still has
    // it open, else the same one joined again).
    bool Recover();

    // The address the user set in QZ_TSY_ADDRESS (an address text, or a port on localhost), or
    // the empty address.
    static MessageAddress GetUserServerAddress();
    // The server to use: the user's address, else the server named by QZ_TSY_NAME in the
    // process-wide registry (the empty address when none is), else the first registered server,
    // else SOCKET:localhost:17975.
    static MessageAddress GetServerAddress();
    // The same choice made on `registry` instead of the process-wide one.
    static MessageAddress GetServerAddress(ServerRegistry& registry);

    // The name of the process-wide registry: QZ_TSY_REGISTRY when set and not empty, else
    // kDefaultName.
    static std::string GetProcessRegistryName();

    const std::string& GetName() const { return name_; }
    // The identity request/reply pipes of this process present; nothing assigns it, so it is empty.
    const std::string& GetLocalIdentity() const { return localIdentity_; }

private:
    enum class ReadOutcome { Read, BadLine, Failed };

    // Opens or creates what is not open yet; true when the mutex and the block both are.
    bool OpenObjects();
    // Initialised, and the mutex and the block open (tried again when they were not).
    bool IsReady();
    ReadOutcome ReadList(std::vector<ServerDescriptor>& servers, uint64_t timeoutMs, bool* timedOut);
    // UpdateServers; a list read up to a bad line is changed too (the rest dropped) after a log
    // line of `badLineLevel`, unless that is negative.
    bool Update(const std::function<bool(std::vector<ServerDescriptor>&)>& change, int badLineLevel,
                uint64_t timeoutMs, bool* timedOut);
    static bool IsStorable(const ServerDescriptor& descriptor);
    static bool ParseNumber(const std::string& text, int32_t& value);

    std::string localIdentity_;
    std::string name_;
    std::atomic<bool> reportedBadLine_{false};
    std::mutex initializeMutex_;
    std::atomic<bool> initialized_{false};
    std::shared_ptr<SharedMemoryPosix> memory_;  // null unless the block is open
    std::vector<LogCollector::Entry> openFailure_;  // what opening last logged, while it fails
    SharedMutex mutex_;
};

// The process-wide registry, created on first use and kept until the process exits.
ServerRegistry& GetServerRegistry();

// Shuts the process-wide registry down and makes the next GetServerRegistry open the registry
// then named by the environment: for a program (such as a test) that changes QZ_TSY_REGISTRY
// while it runs. The old object stays valid, and reads and writes nothing.
void ForgetProcessServerRegistry();

// A registry no other process meets unless given its name: named "testYRRegistry." followed by
// the process id, or `name`.
std::shared_ptr<ServerRegistry> MakePrivateServerRegistry();
std::shared_ptr<ServerRegistry> MakePrivateServerRegistry(const std::string& name);
