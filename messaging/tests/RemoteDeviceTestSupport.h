// Shared pieces of the tests of the device-bridge accessor, the socket-server client and the
// remote device handler: the qzlink stand-in, the device-server peer and a few small helpers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../testing/deviceserver/DeviceServerPeer.h"
#include "../../testing/qzlink/QzlinkStandIn.h"
#include "ExecutableUtils.h"
#include "QzlinkAccessor.h"

namespace remotetest {

// A port of 127.0.0.1 that is free and stays free of other processes' choices until the stand-in
// or a peer binds it.
inline int32_t FreePort() {
    const uint16_t port = testsupport::ReservedPort();
    EXPECT_NE(0, port);
    return port;
}

// Shortens the time limit of qzlink runs while it lives.
class RunTimeLimit {
public:
    explicit RunTimeLimit(std::chrono::milliseconds limit) : previous(QzlinkAccessor::SetRunTimeLimit(limit)) {}
    ~RunTimeLimit() { QzlinkAccessor::SetRunTimeLimit(previous); }

private:
    std::chrono::milliseconds previous;
};

// Mappings of one kind that the stand-in holds, as (local, device) pairs.
inline std::vector<std::pair<int, int>> MappingsOf(const testsupport::QzlinkStandIn& standIn, const std::string& kind) {
    std::vector<std::pair<int, int>> pairs;
    for (const auto& mapping : standIn.Mappings()) {
        if (mapping.kind == kind) {
            pairs.emplace_back(mapping.local, mapping.device);
        }
    }
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

// Every test needs the accessor to find the stand-in, not some other qzlink.
inline void ExpectStandInIsFound() {
    ASSERT_EQ(testsupport::QzlinkStandIn::ToolPath(), FindExecutable("qzlink"))
        << "the program search path was read before the stand-in was put on PATH";
}

}  // namespace remotetest
