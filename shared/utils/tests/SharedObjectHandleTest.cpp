/*
 * Tests how shared objects get their names and how leftovers are cleaned up. EscapeName
 * percent-encodes bytes outside a safe set, refuses some names by returning an empty string, and
 * bounds long names with a cut that a tilde marks. ObjectPath builds a path under /dev/shm from a
 * fixed prefix, the effective user id, a kind letter and the escaped name. It returns empty for
 * refused names. The last test forks children that die holding a mutex and a memory block, and
 * plants temporary names. It then starts one more process, whose making of its own objects must
 * sweep away the dead holders' names but keep the names of live processes.
 */
#include "SharedObjectHandle.h"

#include <csignal>
#include <memory>
#include <set>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "SecondProcess.h"
#include "SharedMemory.h"
#include "SharedMutex.h"
#include "TestSupport.h"

using utilstest::SecondProcess;

TEST(SharedObjectHandle, EscapeNameKeepsSafeBytesAndRefusesBadNames) {
    struct Case {
        std::string name;
        std::string escaped;  // empty: refused
    };
    // Letters, digits, '.', '-' and '_' pass through. '/', '%', space, '~' and high bytes become
    // %XX in uppercase hex, so "a/b" gives "a%2Fb". A lone "." is kept, while "", ".." and a name
    // with an embedded NUL are refused.
    const Case cases[] = {
        {"cam_file.mem", "cam_file.mem"},
        {"Plain-Name.01", "Plain-Name.01"},
        {"a/b", "a%2Fb"},
        {"a_b", "a_b"},
        {"100%", "100%25"},
        {"x y~", "x%20y%7E"},
        {"../etc/passwd", "..%2Fetc%2Fpasswd"},
        {".", "."},
        {"\xff", "%FF"},
        {"", ""},
        {"..", ""},
        {std::string("a\0b", 3), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.escaped, SharedObjectHandle::EscapeName(c.name)) << c.name;
    }
}

TEST(SharedObjectHandle, LongNamesAreBoundedAndStayDistinct) {
    std::string base(300, 'x');
    std::set<std::string> seen;
    // The x names share their first 300 bytes, and most slash names escape to three bytes per '/'.
    // Cut names must still differ.
    for (const std::string& name : {base, base + "y", base + "z", std::string(100, '/') + "a",
                                    "a" + std::string(100, '/'), std::string(66, '/') + "x"}) {
        std::string escaped = SharedObjectHandle::EscapeName(name);
        EXPECT_LE(escaped.size(), 200u) << name;
        EXPECT_TRUE(seen.insert(escaped).second) << "two names share " << escaped;
        size_t tilde = escaped.find('~');
        // Only a cut makes the escaped name shorter than the input. The slash names stay longer
        // than their input even after a cut, so this branch checks only the 300-byte names.
        if (escaped.size() < name.size()) {
            ASSERT_NE(std::string::npos, tilde) << escaped;
            // The cut never splits an escape.
            std::string kept = escaped.substr(0, tilde);
            size_t percent = kept.rfind('%');
            // The last '%' before the tilde must still have its two hex digits. A kept part ending
            // in "%2" would fail.
            EXPECT_TRUE(percent == std::string::npos || percent + 3 <= kept.size()) << kept;
        }
    }
    // An escaped name of exactly the bound is not cut.
    std::string fits(200, 'q');
    EXPECT_EQ(fits, SharedObjectHandle::EscapeName(fits));
}

TEST(SharedObjectHandle, ObjectPathsArePerUserAndPerKind) {
    std::string mutex = SharedObjectHandle::ObjectPath('m', "a/b");
    std::string memory = SharedObjectHandle::ObjectPath('s', "a/b");
    EXPECT_EQ("/dev/shm/qztsy-" + std::to_string(geteuid()) + "-m-a%2Fb", mutex);
    EXPECT_NE(mutex, memory);
    // A refused name yields an empty path.
    EXPECT_EQ("", SharedObjectHandle::ObjectPath('m', ".."));
}

namespace {

// access with F_OK tests only that the path exists.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

TEST(SharedObjectHandle, NamesWhoseHoldersAllDiedAreRemovedByTheNextProcessOfTheKind) {
    if (SecondProcess::Role() == "open") {
        // The next process: it only makes objects of its own, one of each kind, and lets go.
        bool made = false;
        {
            SharedMutex mutex(SecondProcess::Argument("mutex"));
            std::unique_ptr<SharedMemory> memory =
                NewSharedMemory(SecondProcess::Argument("memory"), 4096, SharedMemory::Type::SYSTEM);
            made = mutex.Create() && memory->Create();
        }
        _exit(made ? 0 : 2);
    }
    const std::string prefix = testsupport::UniqueName("crashed");
    // Objects that live processes hold stay, whatever the sweeps.
    SharedMutex alive(prefix + "-alive");
    ASSERT_TRUE(alive.Create());
    std::unique_ptr<SharedMemory> aliveMemory = NewSharedMemory(prefix + "-alive", 4096, SharedMemory::Type::SYSTEM);
    ASSERT_TRUE(aliveMemory->Create());
    // The 'k' written here is read back at the end to show that the sweep left this block alone.
    static_cast<char*>(aliveMemory->Attach(SharedMemory::Access::ReadWrite))[0] = 'k';

    const int kCrashes = 100;
    std::vector<std::string> leftovers;
    pid_t deadPid = 0;
    for (int i = 0; i < kCrashes; ++i) {
        const std::string name = prefix + "-" + std::to_string(i);
        pid_t child = fork();
        if (child == 0) {
            SharedMutex mutex(name);
            std::unique_ptr<SharedMemory> memory = NewSharedMemory(name, 4096, SharedMemory::Type::SYSTEM);
            if (mutex.Create() && memory->Create()) {
                // SIGKILL skips destructors, so both objects stay named with no live holder.
                raise(SIGKILL);  // dies holding both, as a crash would
            }
            // This point is reached only if creation failed. The parent then sees a normal exit
            // and fails its WIFSIGNALED check.
            _exit(2);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status)) << "child " << i << " could not make its objects";
        // The last dead child's pid is kept to name a half-made object whose creator is gone.
        deadPid = child;
        leftovers.push_back(SharedObjectHandle::ObjectPath('m', name));
        leftovers.push_back(SharedObjectHandle::ObjectPath('s', name));
    }
    // A creator that died before linking its object into place left its private name.
    const std::string halfMade = SharedObjectHandle::ObjectPath('m', prefix + "-half") + ".~" +
                                 std::to_string(deadPid) + "-0";
    // One that is still at it keeps its own.
    const std::string building = SharedObjectHandle::ObjectPath('s', prefix + "-building") + ".~" +
                                 std::to_string(getpid()) + "-999999";
    for (const std::string& path : {halfMade, building}) {
        // O_EXCL makes each planted name a new file.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << path;
        close(fd);
    }
    // Only the half-made name is expected to vanish, so building stays off the list.
    leftovers.push_back(halfMade);

    SecondProcess next;
    ASSERT_TRUE(next.Start("open", {{"mutex", prefix + "-next"}, {"memory", prefix + "-next"}}));
    ASSERT_EQ(0, next.Wait());
    int left = 0;
    for (const std::string& path : leftovers) {
        left += Exists(path) ? 1 : 0;
    }
    // Every survivor is counted rather than stopping at the first one found.
    EXPECT_EQ(0, left) << "of " << leftovers.size() << " names left behind";

    EXPECT_TRUE(Exists(building));
    unlink(building.c_str());
    // The live mutex still exists and is free to lock.
    EXPECT_TRUE(alive.Lock(0, nullptr));
    alive.Unlock();
    std::unique_ptr<SharedMemory> again = NewSharedMemory(prefix + "-alive", 4096, SharedMemory::Type::SYSTEM);
    ASSERT_TRUE(again->Open());
    EXPECT_EQ('k', static_cast<const char*>(again->Attach(SharedMemory::Access::Read))[0]) << "the same block";
}
