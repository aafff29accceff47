// The real server program when its registry is out of reach or damaged: a full configuration
// folder or /dev/shm, a backing file cut short while it runs, objects it may not open. It serves
// on (without the registry when it must), says why once, and nothing ends in a signal.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Directories.h"
#include "FullFileSystem.h"
#include "ServerProcess.h"
#include "SharedMemoryPosix.h"
#include "SharedObjectHandle.h"
#include "SystemInfo.h"
#include "TestClient.h"
#include "tsyevents.pb.h"

namespace {

using tessarytest::ServerEnvironment;
using tessarytest::ServerProcess;
using testsupport::Occurrences;

// Whether the server answers requests and keeps sending heartbeats, `heartbeats` of them.
bool Serves(const ServerEnvironment& environment, int heartbeats) {
    testclient::TestClient client(environment.Address());
    const std::string address = client.GetServerHeartbeatEventAddress();
    if (address.empty()) {
        return false;
    }
    testclient::EventSubscriber subscriber(client.GetContext(), address, "qz.tsy.ServerHeartbeat");
    qz::tsy::ServerHeartbeat heartbeat;
    for (int i = 0; i < heartbeats; ++i) {
        if (!subscriber.WaitFor(heartbeat, 5000)) {
            return false;
        }
    }
    return true;
}

std::string RegistryFile(const std::string& registryName) {
    SharedMemoryPosix block(registryName + ".memory", ServerRegistry::kBlockSize, SharedMemory::Type::FILE);
    return block.GetObjectPath(RoundUpToPageSize(ServerRegistry::kBlockSize));
}

TEST(ServerRegistryFailure, FullFileSystemLeavesTheServerServingWithoutItsRegistry) {
    // The registry's block (a file in the configuration folder) and its mutex (in /dev/shm) are
    // made on a file system that has no room left. Touching their pages used to kill the server
    // and every process that read the registry.
    testsupport::SmallFileSystem home(512 * 1024);
    if (!home.IsMounted()) {
        GTEST_SKIP() << home.SkipReason();
    }
    const std::string noRoom = GetSystemErrorText(ENOSPC);
    struct Case {
        const char* what;
        bool fullHome;
        std::vector<std::string> launcher;
    };
    const Case cases[] = {
        {"full configuration folder", true, {}},
        // A mount namespace of the server's own, in which /dev/shm is small and full.
        {"full /dev/shm", false, testsupport::PrivateSharedMemoryLauncher(256 * 1024, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string savedHome = std::getenv("HOME");
        if (c.fullHome) {
            setenv("HOME", home.Path().c_str(), 1);
            ForgetHomeAndConfigDirectories();
            GetConfigDirectory();
            ASSERT_TRUE(home.Fill());
        }
        ServerEnvironment environment;
        ServerProcess server(environment, {}, c.launcher);
        EXPECT_TRUE(Serves(environment, 10));
        if (c.fullHome) {
            // A process that only reads the registry of that folder.
            pid_t reader = fork();
            if (reader == 0) {
                std::vector<ServerDescriptor> servers;
                GetServerRegistry().ReadServers(servers, 1000);
                _exit(0);
            }
            int status = 0;
            ASSERT_EQ(reader, waitpid(reader, &status, 0));
            EXPECT_TRUE(WIFEXITED(status)) << "reader ended by signal " << WTERMSIG(status);
        }
        ASSERT_TRUE(server.Signal(SIGTERM));
        ProcessResult result = server.WaitForExit();
        EXPECT_EQ(ProcessResult::EXITED, result.kind) << "signal " << result.code << "\n" << result.standardError;
        EXPECT_EQ(0, result.code);
        EXPECT_NE(std::string::npos, result.standardError.find(noRoom)) << result.standardError;
        if (c.fullHome) {
            home.Free();
            setenv("HOME", savedHome.c_str(), 1);
            ForgetHomeAndConfigDirectories();
            ForgetProcessServerRegistry();
        }
    }
}

TEST(ServerRegistryFailure, BackingFileCutShortWhileServerAndReaderRun) {
    ServerEnvironment environment;
    ServerProcess server(environment);
    ASSERT_TRUE(server.WaitUntilRegistered());
    const uint32_t serverPid = server.Pid();
    const std::string file = RegistryFile(GetServerRegistry().GetName());

    // A reader that goes on reading the registry through the cut, until it sees the server's
    // entry gone and back (the server registers again at its next check). Reads after the cut
    // happen in this child only, so that a fault cannot end the test itself.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t reader = fork();
    if (reader == 0) {
        close(ready[0]);
        ServerRegistry& registry = GetServerRegistry();
        ServerDescriptor entry;
        bool seenGone = false;
        bool announced = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            bool found = registry.FindServerByAddress(environment.Address(), entry, 1000) && entry.pid == serverPid;
            if (!announced && found) {
                announced = write(ready[1], "r", 1) == 1;
            }
            seenGone = seenGone || (announced && !found);
            if (seenGone && found) {
                _exit(0);
            }
        }
        _exit(1);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(1, read(ready[0], &byte, 1));
    close(ready[0]);
    ASSERT_EQ(0, truncate(file.c_str(), 0));

    int status = 0;
    ASSERT_EQ(reader, waitpid(reader, &status, 0));
    EXPECT_TRUE(WIFEXITED(status)) << "reader ended by signal " << WTERMSIG(status);
    EXPECT_EQ(0, WIFEXITED(status) ? WEXITSTATUS(status) : -1) << "the server's entry did not come back";
    EXPECT_TRUE(server.IsRunning());
    ASSERT_TRUE(server.Signal(SIGTERM));
    ProcessResult result = server.WaitForExit();
    EXPECT_EQ(ProcessResult::EXITED, result.kind) << "signal " << result.code;
    EXPECT_EQ(0, result.code);
}

TEST(ServerRegistryFailure, RegistryThatCannotBeOpenedIsReportedOnce) {
    // Something the registry needs is in the way (another user's mutex of its name, a directory
    // where its file goes). The server serves on and says so once, not at every registry check.
    const std::string registry = ServerRegistry::GetProcessRegistryName();
    struct Case {
        const char* what;
        // Puts the obstacle in place; false when it could not, with the reason in `unmet` when
        // this machine does not allow it (the case is then skipped).
        std::function<bool(std::string& unmet)> block;
        const char* message;
    };
    const std::string mutexPath = SharedObjectHandle::ObjectPath('m', registry + ".mutex");
    const std::string file = RegistryFile(registry);
    const Case cases[] = {
        {"mutex of another user",
         [&](std::string& unmet) {
             int fd = open(mutexPath.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
             if (fd < 0) {
                 return false;
             }
             bool made = ftruncate(fd, 4096) == 0;
             // Giving a file away takes root.
             if (made && fchown(fd, 54321, 54321) != 0) {
                 unmet = std::string("cannot give a file to another user here (") + std::strerror(errno) + ")";
                 made = false;
             }
             close(fd);
             if (!made) {
                 unlink(mutexPath.c_str());
             }
             return made;
         },
         "Failed to create mutex"},
        {"directory in place of the backing file",
         [&](std::string&) {
             unlink(file.c_str());  // left by the case before
             return mkdir(file.c_str(), 0700) == 0;
         },
         "Failed to create file for shared memory"},
    };
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string unmet;
        const bool blocked = c.block(unmet);
        if (!unmet.empty()) {
            skipped += std::string(skipped.empty() ? "" : "; ") + c.what + ": " + unmet;
            continue;
        }
        ASSERT_TRUE(blocked);
        ServerEnvironment environment;
        ServerProcess server(environment);
        // About five seconds of serving: five registry checks.
        EXPECT_TRUE(Serves(environment, 33));
        ASSERT_TRUE(server.Signal(SIGTERM));
        ProcessResult result = server.WaitForExit();
        EXPECT_EQ(ProcessResult::EXITED, result.kind);
        EXPECT_EQ(0, result.code);
        EXPECT_EQ(1, Occurrences(result.standardError, c.message)) << result.standardError;
        unlink(mutexPath.c_str());
        rmdir(file.c_str());
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
}

}  // namespace
