// The comms hub and its handlers inside the test process, where the state can be set up directly:
// the hub serves on the test's thread while clients talk to it from another, over real sockets.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "EphemeralPort.h"
#include "MessageAddress.h"
#include "TSYComms.h"
#include "TSYCommsStateCallbacks.h"
#include "TSYState.h"
#include "TestClient.h"
#include "TestSupport.h"
#include "ZMQMessageManager.h"

namespace tessarytest {

// A process id that belonged to a process which has ended.
inline int32_t DeadPid() {
    pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return static_cast<int32_t>(child);
}

class InProcessHub : public ::testing::Test {
protected:
    void SetUp() override {
        const uint16_t port = testsupport::ReservedPort();
        ASSERT_NE(port, 0);
        address = MessageAddress(MessageAddressKind::SOCKET, "127.0.0.1:" + std::to_string(port));
        context = ZMQMessageManager::GetInstance().GetOrCreateContext(address);
        ASSERT_TRUE(comms.Init(context, testsupport::UniqueName("hub")));
        ASSERT_TRUE(state.Init());
        state.AddCallbacks(&callbacks);
        client = std::make_unique<testclient::TestClient>(address);
    }

    void TearDown() override {
        client.reset();
        comms.Shutdown();
        state.Shutdown();
        state.RemoveCallbacks(&callbacks);
    }

    // Runs the hub's loop steps on this thread until `work`, run on another thread, is done.
    template <typename Work>
    auto Serve(Work work) -> decltype(work()) {
        auto done = std::async(std::launch::async, work);
        while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            comms.SendHeartbeatUpdate();
            comms.ReportPeriodicStatus();
            comms.ProcessMessages(0);
            comms.ApplyRemoteDeviceWork();
            comms.WaitForActivity(2, -1);
        }
        return done.get();
    }

    MessageAddress address;
    AMessageContext* context = nullptr;
    TSYState state;
    TSYComms comms{&state};
    TSYCommsStateCallbacks callbacks{&comms, &state};
    std::unique_ptr<testclient::TestClient> client;
};

}  // namespace tessarytest
