// The room shared-memory blocks take against the real server program on a small /dev/shm (a
// container's 64 MiB): by default its clients cannot fill it, and every refusal names its cause.
// A file system that reports no size bounds nothing.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <cstdint>
#include <memory>
#include <string>

#include "FullFileSystem.h"
#include "SystemInfo.h"
#include "TestClient.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "tsyrequests.pb.h"

namespace {

using testclient::TestClient;
using testclient::TestServer;

const uint64_t kMiB = 1024 * 1024;
const uint64_t kDevShmBytes = 64 * kMiB;

qz::tsy::CreateServerSharedMemory FixedBlock(const std::string& name, uint64_t size) {
    qz::tsy::CreateServerSharedMemory request;
    request.set_name(name);
    request.set_size(size);
    request.set_resizable(false);
    return request;
}

// Free bytes of the /dev/shm the server sees, which is its own.
uint64_t FreeInServersDevShm(const TestServer& server) {
    struct statvfs status = {};
    if (statvfs(("/proc/" + std::to_string(server.GetPid()) + "/root/dev/shm").c_str(), &status) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(status.f_bavail) * status.f_frsize;
}

// Creates blocks of `size` until the server refuses one (at most `most`); the refusal's text.
std::string CreateUntilRefused(TestClient& client, uint64_t size, int most, int& created) {
    const std::string prefix = testsupport::UniqueName("fill");
    created = 0;
    for (int i = 0; i < most; ++i) {
        const std::string refusal = client.RequestError(FixedBlock(prefix + "." + std::to_string(i), size));
        if (refusal.rfind("<no error", 0) != 0) {
            return refusal;
        }
        ++created;
    }
    return "";
}

class SharedMemorySpaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string reason = testsupport::CheckPrivateSharedMemoryLauncher();
        if (!reason.empty()) {
            GTEST_SKIP() << reason;
        }
    }

    // A server whose /dev/shm is a memory file system of 64 MiB of its own.
    bool Start(TestServer& server, const std::vector<std::string>& arguments) {
        server.SetLauncher(testsupport::PrivateSharedMemoryLauncher(kDevShmBytes, false));
        std::vector<std::string> words = {"-P", "0"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        if (!server.Start(words)) {
            ADD_FAILURE() << server.ReadStderr();
            return false;
        }
        return true;
    }
};

TEST_F(SharedMemorySpaceTest, ByDefaultClientsCannotFillASmallDevShm) {
    TestServer server;
    ASSERT_TRUE(Start(server, {}));
    TestClient client(server.GetAddressText());
    int created = 0;
    const std::string refusal = CreateUntilRefused(client, 4 * kMiB, 32, created);
    const uint64_t freeBytes = FreeInServersDevShm(server);
    RecordProperty("blocks_of_4_MiB", std::to_string(created));
    RecordProperty("dev_shm_free_bytes", std::to_string(freeBytes));
    EXPECT_LE(static_cast<uint64_t>(created) * 4 * kMiB, kDevShmBytes / 2);
    EXPECT_GE(freeBytes, kDevShmBytes / 2 - kMiB) << "the server's clients took more than half of /dev/shm";
    EXPECT_NE(refusal.find("shared-memory limit of " + std::to_string(kDevShmBytes / 2) + " bytes"),
              std::string::npos)
        << refusal;
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(SharedMemorySpaceTest, RefusalsNameTheirCause) {
    // A limit above the file system: the file system is what refuses.
    TestServer server;
    ASSERT_TRUE(Start(server, {"--shared-memory-limit", "1024"}));
    TestClient client(server.GetAddressText());
    const std::string empty = testsupport::UniqueName("empty");
    EXPECT_EQ(client.RequestError(FixedBlock(empty, 0)), "Shared memory block '" + empty + "' can't have a size of 0");

    int created = 0;
    const std::string refusal = CreateUntilRefused(client, 4 * kMiB, 32, created);
    RecordProperty("blocks_of_4_MiB", std::to_string(created));
    EXPECT_GE(created, 8);
    EXPECT_EQ(refusal.rfind("shared memory allocation failure: ", 0), 0u) << refusal;
    EXPECT_NE(refusal.find(GetSystemErrorText(ENOSPC)), std::string::npos) << refusal;
    EXPECT_EQ(server.Stop(), 0);
}

// A file system that reports no size (a tmpfs mounted with size=0, which has no bound; ramfs;
// some FUSE file systems) does not bound the default limit, whether it holds the configuration
// folder (the files of resizable blocks) or /dev/shm (fixed blocks): the machine's memory does.
TEST(SharedMemoryDefaultLimitTest, AFileSystemThatReportsNoSizeBoundsNothing) {
    testsupport::SmallFileSystem home(0);
    if (!home.IsMounted()) {
        GTEST_SKIP() << home.SkipReason();
    }
    const std::string reason = testsupport::CheckPrivateSharedMemoryLauncher();
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
    struct statvfs status = {};
    ASSERT_EQ(statvfs(home.Path().c_str(), &status), 0);
    if (status.f_blocks != 0) {
        GTEST_SKIP() << "a tmpfs mounted with size=0 reports a size on this kernel";
    }
    struct Case {
        const char* where;
        bool configurationFolder;
    };
    for (const Case& c : {Case{"the configuration folder", true}, Case{"/dev/shm", false}}) {
        SCOPED_TRACE(c.where);
        TestServer server;
        if (c.configurationFolder) {
            server.SetEnvironment("HOME", home.Path());
        } else {
            server.SetLauncher(testsupport::PrivateSharedMemoryLauncher(0, false));
        }
        ASSERT_TRUE(server.Start({"-P", "0"})) << server.ReadStderr();
        TestClient client(server.GetAddressText());
        for (bool resizable : {false, true}) {
            qz::tsy::CreateServerSharedMemory request = FixedBlock(testsupport::UniqueName("unbounded"), kMiB);
            request.set_resizable(resizable);
            EXPECT_EQ(client.RefusalOf<qz::tsy::CreateServerSharedMemory::Reply>(request), "")
                << (resizable ? "resizable" : "fixed");
        }
        EXPECT_EQ(server.Stop(), 0);
    }
}

}  // namespace
