// Comparing a block as one side of a mirror holds it with the block as the other side has it (a
// device's with the server's, or the server's with what a device sent). A failed comparison says
// where the bytes differ and how many do, instead of printing both blocks: megabytes of escaped
// bytes tell nothing.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace testsupport {

// Success when `held` is `expected` byte for byte. Otherwise the failure gives both sizes and, of
// the bytes both have, the first and the last offset where they differ and how many differ; a short
// `held` (a text saying what went wrong, where a block was wanted) is quoted.
inline ::testing::AssertionResult SameBlock(std::string_view held, std::string_view expected) {
    if (held == expected) {
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << "the block holds " << held.size() << " bytes";
    if (held.size() <= 64) {
        std::string quoted;
        for (const char c : held) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
            quoted += c >= 0x20 && c < 0x7f ? std::string(1, c) : std::string(escaped);
        }
        failure << " (\"" << quoted << "\")";
    }
    failure << " where " << expected.size() << " were expected";
    const size_t common = std::min(held.size(), expected.size());
    uint64_t differing = 0;
    size_t first = 0;
    size_t last = 0;
    for (size_t i = 0; i < common; ++i) {
        if (held[i] != expected[i]) {
            first = differing == 0 ? i : first;
            last = i;
            ++differing;
        }
    }
    if (differing == 0) {
        return failure << "; the " << common << " bytes both have are the same";
    }
    return failure << "; of the " << common << " bytes both have " << differing << " differ, from offset " << first
                   << " to offset " << last;
}

}  // namespace testsupport
