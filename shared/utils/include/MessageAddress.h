// The value that names a messaging endpoint everywhere: in the environment, the server registry,
// log lines and wire messages. Text form: KIND:address[?logicalName], e.g. SOCKET:localhost:17975.
#pragma once

#include <cstdint>
#include <string>

// Stored as a signed 32-bit integer; a value outside the named ones prints as its number.
enum class MessageAddressKind : int32_t {
    NONE = 0,      // no address: default-constructed or a failed parse
    LOOPBACK = 1,  // inside the same process
    SOCKET = 2,    // host and port
    IPC = 3,       // named endpoint on the same machine
};

struct MessageAddress {
    // Endpoint text without scheme, e.g. "localhost:17975".
    std::string address;
    MessageAddressKind kind = MessageAddressKind::NONE;
    // Non-empty for a logical address, which the pipe provider must resolve before use.
    std::string logicalName;

    MessageAddress() = default;
    MessageAddress(MessageAddressKind kind, const std::string& address, const std::string& logicalName = "");

    // Parses the text form. A text without ':' gives the empty address silently; an unknown kind
    // word (case-sensitive) gives it after an error record.
    static MessageAddress FromString(const std::string& text);

    std::string ToString() const;

    // The port of a concrete SOCKET address (the number after the last ':'), else -1.
    int32_t GetPort() const;

    // Same kind and address text, another logical name.
    MessageAddress WithLogicalName(const std::string& name) const;

    // An address of kind NONE is empty, whatever its texts hold.
    bool IsEmpty() const { return kind == MessageAddressKind::NONE; }

    bool operator==(const MessageAddress& other) const {
        return kind == other.kind && address == other.address && logicalName == other.logicalName;
    }
    bool operator!=(const MessageAddress& other) const { return !(*this == other); }
};
