// Builds protobuf wire bytes by field number, independently of any generated class, so tests
// can state the exact bytes a peer sends and read failures as hex.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace requestwire {

inline std::string VarintBytes(uint64_t value) {
    std::string out;
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
    return out;
}

enum WireType { kVarint = 0, kLengthDelimited = 2 };

inline std::string Tag(int field, WireType type) {
    return VarintBytes(static_cast<uint64_t>(field) << 3 | type);
}

// Appends fields in the order they are added; nothing is reordered.
class Wire {
public:
    Wire& Varint(int field, uint64_t value) {
        bytes_ += Tag(field, kVarint) + VarintBytes(value);
        return *this;
    }
    // Signed values go out sign-extended to 64 bits, as int32 and int64 fields send them.
    Wire& Signed(int field, int64_t value) { return Varint(field, static_cast<uint64_t>(value)); }
    Wire& Bytes(int field, const std::string& value) {
        bytes_ += Tag(field, kLengthDelimited) + VarintBytes(value.size()) + value;
        return *this;
    }
    Wire& Message(int field, const Wire& inner) { return Bytes(field, inner.str()); }
    Wire& Raw(const std::string& bytes) {
        bytes_ += bytes;
        return *this;
    }

    const std::string& str() const { return bytes_; }
    operator std::string() const { return bytes_; }

private:
    std::string bytes_;
};

// "0A 01 70": the readable form used in expectations.
inline std::string Hex(const std::string& bytes) {
    std::string out;
    char buffer[4];
    for (unsigned char c : bytes) {
        std::snprintf(buffer, sizeof buffer, out.empty() ? "%02X" : " %02X", c);
        out += buffer;
    }
    return out;
}

inline std::string FromHex(const std::string& hex) {
    std::string out;
    unsigned value = 0;
    int digits = 0;
    for (char c : hex) {
        int nibble = c >= '0' && c <= '9' ? c - '0'
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                          : -1;
        if (nibble < 0) {
            continue;
        }
        value = value << 4 | static_cast<unsigned>(nibble);
        if (++digits == 2) {
            out.push_back(static_cast<char>(value));
            value = 0;
            digits = 0;
        }
    }
    return out;
}

}  // namespace requestwire
