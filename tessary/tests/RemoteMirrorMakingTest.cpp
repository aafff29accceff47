// What a local client writes into a block while the block's mirror on a device is being made, with
// the real server, the qzlink stand-in and the device's mirroring side: the write reaches the device
// through the new mirror, however the mirror is made.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "RemoteMirrorEndingSupport.h"

namespace {

class RemoteMirrorMakingTest : public MirrorEndingTest {
protected:
    // Whether the device's copy of the block holds `bytes` at `offset`.
    bool DeviceHolds(uint64_t offset, const std::string& bytes) {
        return device->mirrors.Inspect(name, [&](const MirroringDevice::Block* block) {
            return block != nullptr && block->copy.bytes.size() >= offset + bytes.size() &&
                   block->copy.bytes.compare(offset, bytes.size(), bytes) == 0;
        });
    }
};

// The device took the new mirror's MEM and answers it late; meanwhile a local client writes a range
// of the block, and the server took its announcement before the mirror is attached. Rows: the
// device's first connect, a connect after it left, a connect anew of the connected device, and the
// block configured anew.
TEST_F(RemoteMirrorMakingTest, AWriteAnnouncedWhileTheMirrorIsMadeReachesTheDevice) {
    enum class Way { kFirstConnect, kConnectAfterLeaving, kConnectAnew, kConfiguredAnew };
    struct Case {
        const char* what;
        Way way;
    };
    int serial = 0;
    for (const Case& c : {Case{"the device's first connect", Way::kFirstConnect},
                          Case{"a connect after the device left", Way::kConnectAfterLeaving},
                          Case{"a connect anew", Way::kConnectAnew}, Case{"configured anew", Way::kConfiguredAnew}}) {
        SCOPED_TRACE(c.what);
        const std::string serialText = "MAKE" + std::to_string(++serial);
        if (c.way == Way::kFirstConnect) {
            device = &AddDevice(serialText);
            writer = MakeBlock(Configuration(64u << 10, false));
            name = writer->GetName();
            SetDevices({device});
            device->mirrors.Start();
        } else {
            ASSERT_NO_FATAL_FAILURE(MirrorStarted(serialText, kBlockSize));
            if (c.way == Way::kConnectAfterLeaving) {
                ASSERT_TRUE(Leave());
            }
        }
        device->socketServer.QueueHeldAnswer("MEM");
        const size_t mems = device->socketServer.Frames("MEM").size();
        std::future<bool> made;
        std::future<std::unique_ptr<AMessage>> configured;
        if (c.way == Way::kConfiguredAnew) {
            configured = ConfigureAnew();
        } else {
            made = std::async(std::launch::async, [this] { return ConnectAccepted(); });
        }
        ASSERT_TRUE(testsupport::WaitFor([&] { return device->socketServer.Frames("MEM").size() > mems; },
                                         std::chrono::seconds(30)));
        const std::string seen = "Saw SharedMemoryModifiedEvent to portable memory '" + name + "'";
        const int before = testsupport::Occurrences(server.ReadStdout(), seen);
        const uint64_t offset = 1000 + serial;
        const std::string bytes = "written while the mirror was made " + std::to_string(serial);
        ASSERT_TRUE(WriteAt(*writer, offset, bytes));
        ASSERT_TRUE(testsupport::WaitFor([&] { return testsupport::Occurrences(server.ReadStdout(), seen) > before; }));
        device->socketServer.LetAnswerGo();
        if (c.way == Way::kConfiguredAnew) {
            EXPECT_NE(configured.get(), nullptr);
        } else {
            EXPECT_TRUE(made.get());
        }
        EXPECT_TRUE(testsupport::WaitFor([&] { return DeviceHolds(offset, bytes); }, std::chrono::seconds(30)))
            << "the range written while the mirror was made never reached the device";
        device->mirrors.Stop();
        EXPECT_TRUE(DeleteBlock(name));
        EXPECT_TRUE(Disconnect(device->serial));
    }
}

}  // namespace
