// Byte helpers and message builders shared by the device-interface schema tests.
#pragma once

#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <google/protobuf/message_lite.h>

#include "math.pb.h"
#include "qzsdktypes.pb.h"

namespace deviceschema {

using google::protobuf::MessageLite;

// "08 FF 01" -> the three bytes; spaces are ignored.
inline std::string Bytes(const std::string& hex) {
    std::string out;
    std::string digits;
    for (char c : hex) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            digits += c;
        }
        if (digits.size() == 2) {
            out += static_cast<char>(std::stoi(digits, nullptr, 16));
            digits.clear();
        }
    }
    return out;
}

// Bytes as upper-case hex pairs separated by single spaces, so failures read like the cases.
inline std::string Hex(const std::string& bytes) {
    std::string out;
    char pair[4];
    for (unsigned char c : bytes) {
        std::snprintf(pair, sizeof(pair), out.empty() ? "%02X" : " %02X", c);
        out += pair;
    }
    return out;
}

inline std::string Canonical(const std::string& hex) { return Hex(Bytes(hex)); }

inline std::string Repeat(const std::string& hexByte, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += hexByte + " ";
    }
    return out;
}

// Encodings of values that many cases embed.
const std::string kFloatZero = "00 00 00 00 ";
const std::string kFloatOne = "00 00 80 3F ";
const std::string kVarintMinusOne = Repeat("FF", 9) + "01 ";
const std::string kVec3Zero = "0D " + kFloatZero + "15 " + kFloatZero + "1D " + kFloatZero;
const std::string kQuatIdentity = "0D " + kFloatZero + "15 " + kFloatZero + "1D " + kFloatZero + "25 " + kFloatOne;
const std::string kTransformIdentity = "0A 14 " + kQuatIdentity + "12 0F " + kVec3Zero;

using Builder = std::function<std::unique_ptr<MessageLite>()>;

template <class M, class F>
Builder Build(F fill) {
    return [fill]() {
        auto message = std::make_unique<M>();
        fill(*message);
        return std::unique_ptr<MessageLite>(std::move(message));
    };
}

template <class M>
Builder Empty() {
    return Build<M>([](M&) {});
}

inline void SetVec3(qz::math::QZVec3f* v, float x = 0, float y = 0, float z = 0) {
    v->set_x(x);
    v->set_y(y);
    v->set_z(z);
}

// A complete identity transform: the encoding is kTransformIdentity.
inline void SetIdentity(qz::math::QZTransform* t) {
    t->mutable_rotation()->set_x(0);
    t->mutable_rotation()->set_y(0);
    t->mutable_rotation()->set_z(0);
    t->mutable_rotation()->set_w(1);
    SetVec3(t->mutable_position());
}

inline void SetRect(qz::math::QZRectf* r) {
    r->set_x(0);
    r->set_y(0);
    r->set_w(0);
    r->set_h(0);
}

}  // namespace deviceschema
