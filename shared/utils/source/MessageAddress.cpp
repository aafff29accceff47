/*
 * Reads and writes message addresses in the text form KIND:address?logicalName. The '?' part
 * appears only when there is a logical name. FromString and ToString look kinds up in the same
 * table, so a kind added there is both read and written. GetPort reads a number after the last
 * colon of a socket address, and WithLogicalName copies an address under another logical name.
 */
#include "MessageAddress.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "Log.h"

namespace {

struct KindName {
    MessageAddressKind kind;
    const char* name;
};

// Both lookups scan the entries for an exact, case-sensitive name, so the order of entries does
// not matter.
constexpr KindName kKindNames[] = {
    {MessageAddressKind::NONE, "NONE"},
    {MessageAddressKind::LOOPBACK, "LOOPBACK"},
    {MessageAddressKind::SOCKET, "SOCKET"},
    {MessageAddressKind::IPC, "IPC"},
};

}  // namespace

MessageAddress::MessageAddress(MessageAddressKind kind, const std::string& address, const std::string& logicalName)
    : address(address), kind(kind), logicalName(logicalName) {}

// Example: "SOCKET:host:80?svc" splits at the first colon into kind SOCKET, address "host:80" and
// logical name "svc". Text without a colon, or with an unknown kind, gives a default-constructed
// address.
MessageAddress MessageAddress::FromString(const std::string& text) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return MessageAddress();
    }
    std::string kindText = text.substr(0, colon);
    const KindName* found = nullptr;
    for (const KindName& entry : kKindNames) {
        if (kindText == entry.name) {
            found = &entry;
            break;
        }
    }
    if (found == nullptr) {
        QZLOG_ERROR("Invalid MessageAddress: %s", text.c_str());
        return MessageAddress();
    }
    size_t question = text.find('?', colon);
    if (question == std::string::npos) {
        return MessageAddress(found->kind, text.substr(colon + 1));
    }
    return MessageAddress(found->kind, text.substr(colon + 1, question - colon - 1), text.substr(question + 1));
}

std::string MessageAddress::ToString() const {
    std::string result;
    for (const KindName& entry : kKindNames) {
        if (entry.kind == kind) {
            result = entry.name;
            break;
        }
    }
    // A kind missing from the table is written as its number.
    if (result.empty()) {
        result = std::to_string(static_cast<int32_t>(kind));
    }
    result += ":" + address;
    if (!logicalName.empty()) {
        result += "?" + logicalName;
    }
    return result;
}

int32_t MessageAddress::GetPort() const {
    if (kind != MessageAddressKind::SOCKET || !logicalName.empty()) {
        return -1;
    }
    // The last colon is used, so "[::1]:80" gives 80 rather than reading from inside the host.
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
        return -1;
    }
    // Read like atoi (leading blanks, sign, digits up to the first other character, 0 without
    // digits), but a number beyond 32 bits is no port rather than undefined behaviour.
    errno = 0;
    long long value = std::strtoll(address.c_str() + colon + 1, nullptr, 10);
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        return -1;
    }
    return static_cast<int32_t>(value);
}

MessageAddress MessageAddress::WithLogicalName(const std::string& name) const {
    return MessageAddress(kind, address, name);
}
