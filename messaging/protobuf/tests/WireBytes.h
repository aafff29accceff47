// Builds and prints raw protobuf wire bytes, so schema tests can state exact encodings and feed
// hand-made input (unknown fields, out-of-range enums, packed lists) to the parsers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace wirebytes {

enum WireType { kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5 };

inline std::string Varint(uint64_t value) {
    std::string out;
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
    return out;
}

inline std::string Key(int field, WireType type) {
    return Varint((static_cast<uint64_t>(field) << 3) | type);
}

// Signed values go through int64 so negatives take the ten-byte form, as protobuf writes them.
inline std::string VarintField(int field, int64_t value) {
    return Key(field, kVarint) + Varint(static_cast<uint64_t>(value));
}

inline std::string UnsignedField(int field, uint64_t value) {
    return Key(field, kVarint) + Varint(value);
}

inline std::string Fixed32(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    std::string out;
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    }
    return out;
}

inline std::string FloatField(int field, float value) {
    return Key(field, kFixed32) + Fixed32(value);
}

inline std::string LengthField(int field, const std::string& bytes) {
    return Key(field, kLength) + Varint(bytes.size()) + bytes;
}

// "0A 04 72" style text, used both to write expectations and to print failures readably.
inline std::string Hex(const std::string& bytes) {
    std::string out;
    char buffer[4];
    for (unsigned char c : bytes) {
        std::snprintf(buffer, sizeof buffer, "%02X", c);
        if (!out.empty()) {
            out.push_back(' ');
        }
        out += buffer;
    }
    return out;
}

inline std::string FromHex(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

}  // namespace wirebytes
