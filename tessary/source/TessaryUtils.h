// Address mapping between the workstation and remote devices. A client that runs on a remote
// device reaches the server only through ports paired by the device-bridge tool; its requests
// carry the device's serial as sender identity, and the addresses exchanged with it are mapped
// through the pairings of that device's socket-server client. An empty serial means a client on
// the workstation: nothing is mapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "MessageAddress.h"
#include "ServerDescriptor.h"

class RemoteDeviceHandler;
class ServerRegistry;

namespace TessaryUtils {

// Whether the server of a registry entry still runs: its process does and, when the entry names
// a heartbeat address, a heartbeat arrives there within `timeoutMs`. The flag, when given, tells
// that the wait for a heartbeat ran out.
bool IsServerAlive(ServerRegistry& registry, const ServerDescriptor& server, int64_t timeoutMs,
                   bool* timedOut = nullptr);

// Removes the entries of servers that are not alive (IsServerAlive, with at least 5000 ms for
// each heartbeat) from the registry. False when the registry could not be read or rewritten;
// the flag tells that its lock could not be had in `timeoutMs`. Entries written while the
// liveness checks ran are kept: only the very entries found dead are removed.
bool PurgeDeadServers(ServerRegistry& registry, int64_t timeoutMs, bool* timedOut = nullptr);

// Host role of a port pairing: the device reaches a workstation port (0) or the workstation
// reaches a device port (1).
constexpr int kHostRoleReverse = 0;
constexpr int kHostRoleForward = 1;

// One of the server's addresses as a process on this machine reaches it: a logical one is
// resolved. False with `error` when it cannot be. (A process on a device reaches it through a
// paired port: see TSYComms::MapAddressForRequester.)
bool ResolveHostAddress(const MessageAddress& address, MessageAddress& resolved, std::string& error);
// The address of `port` on this machine, as handed to the processes on a device.
MessageAddress LocalhostAddress(int32_t port);

// The longest name or label a client may register (devices, channels, their types, applications,
// shared-memory blocks): legitimate names are identifiers of a few dozen bytes; 1 KiB leaves room
// for generated ones, and for block names beyond the 239 characters of a system object name,
// which are shortened.
constexpr size_t kMaxNameBytes = 1024;
// The longest launch command an application may report: a command line of a few paths.
constexpr size_t kMaxCommandBytes = 4096;

// Empty when `text` is at most `most` bytes long, else the refusal naming the bound; `what` names
// the text ("device name").
std::string CheckTextLength(const std::string& what, const std::string& text, size_t most = kMaxNameBytes);

// Files kept free of what clients ask the server to hold (blocks, application registrations), so
// that clients can still connect and devices register and get their data listeners: a quarter
// of the open-file limit, at least 64 (a registering device takes about six).
size_t OpenFileReserve(size_t limit);

// Whether `wanted` more open files, taken for something a client asked for, keep the reserve
// free. False with `refusal` naming the limit.
bool KeepsFileReserve(size_t wanted, std::string& refusal);

}  // namespace TessaryUtils
