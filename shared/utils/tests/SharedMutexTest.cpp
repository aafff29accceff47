/*
 * Tests a named mutex that threads and processes share: creating, opening, existence checks and
 * deletion, recursive ownership by one thread, timed waits, exclusion across processes, takeover
 * after an owner dies, and removal once no holder is left. The cross-process tests start this same
 * test binary again through SecondProcess. When Role() is non-empty, the test body runs
 * PlaySecondProcess instead, which drives its own handle by text commands and reports each result.
 * The parent therefore sends one command and reads its reply before taking the next step.
 * OtherThreadCanLock probes ownership from a fresh thread, because the owning thread would simply
 * lock again recursively.
 */
#include "SharedMutex.h"

#include <atomic>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "SecondProcess.h"
#include "SharedObjectHandle.h"
#include "TestSupport.h"

using utilstest::SecondProcess;

namespace {

// Whether another thread (which cannot own the mutex) gets it with a single try.
bool OtherThreadCanLock(const std::string& name) {
    bool locked = false;
    std::thread other([&] {
        SharedMutex mutex(name);
        // Open is used rather than Create, so a name that has vanished counts as not lockable. A
        // zero wait tries only once, and a null timedOut pointer is accepted.
        if (mutex.Open() && mutex.Lock(0, nullptr)) {
            locked = true;
            // The probe releases what it got, so checking leaves the mutex as it was.
            mutex.Unlock();
        }
    });
    // Reading locked only after join makes the thread's write visible here.
    other.join();
    return locked;
}

// The second process's part: opens the mutex named by the test and follows its commands.
int PlaySecondProcess() {
    SharedMutex mutex(SecondProcess::Argument("name"));
    // Create succeeds whether or not the parent already made the mutex, and the tests rely on both
    // cases. Exit code 2 tells the parent that it failed.
    if (!mutex.Create()) {
        return 2;
    }
    for (;;) {
        std::string command = SecondProcess::ReceiveCommand();
        if (command == "lock") {
            SecondProcess::Report(mutex.Lock() ? "locked" : "failed");
        } else if (command == "try") {
            bool timedOut = false;
            // A zero wait separates a busy mutex ("timed out") from an error ("failed").
            bool locked = mutex.Lock(0, &timedOut);
            SecondProcess::Report(locked ? "locked" : (timedOut ? "timed out" : "failed"));
        } else if (command == "unlock") {
            SecondProcess::Report(mutex.Unlock() ? "unlocked" : "failed");
        } else if (command == "exit") {
            return 0;
        } else if (command == "vanish") {
            // _exit skips the destructor of mutex, so its ownership and handle are left exactly as
            // a dead process leaves them.
            _exit(0);  // ends without unlocking or closing, as a crash would
        } else {
            // An unknown command ends the process with code 3, which the parent sees through Wait.
            return 3;
        }
    }
}

}  // namespace

TEST(SharedMutex, OpenCreateExistsAndDelete) {
    std::string name = testsupport::UniqueName("mutex");
    SharedMutex mutex(name);
    EXPECT_FALSE(mutex.Exists());
    EXPECT_FALSE(mutex.Open()) << "opening never creates";
    EXPECT_FALSE(mutex.Lock(0, nullptr)) << "not open";
    EXPECT_FALSE(mutex.Unlock()) << "not open";
    EXPECT_FALSE(mutex.Close()) << "not open";

    ASSERT_TRUE(mutex.Create());
    // Create and Open both fail on an object that already holds the mutex open.
    EXPECT_FALSE(mutex.Create()) << "already open";
    EXPECT_FALSE(mutex.Open()) << "already open";
    EXPECT_TRUE(mutex.Exists());

    struct stat status = {};
    // The backing file for kind 'm' lives at ObjectPath. Only the permission bits are compared.
    ASSERT_EQ(0, stat(SharedObjectHandle::ObjectPath('m', name).c_str(), &status));
    EXPECT_EQ(0600u, status.st_mode & 0777) << "private to the user";

    SharedMutex second(name);
    EXPECT_TRUE(second.Open());
    EXPECT_TRUE(second.Close());
    // Closing one of two holders leaves the name in place.
    EXPECT_TRUE(mutex.Exists()) << "still held by the first object";

    // Delete succeeds here because second has already closed. Afterwards the name is gone, so Open
    // on another object fails.
    EXPECT_TRUE(mutex.Delete()) << "nobody else holds it";
    EXPECT_FALSE(mutex.Exists());
    EXPECT_FALSE(second.Open());
    EXPECT_TRUE(mutex.Delete()) << "deleting a closed mutex only checks that the name is gone";
}

TEST(SharedMutex, OwningThreadLocksRecursivelyAndCloseReleasesAll) {
    std::string name = testsupport::UniqueName("mutex");
    SharedMutex mutex(name);
    ASSERT_TRUE(mutex.Create());
    // Starting at true proves that a successful Lock clears the flag.
    bool timedOut = true;
    ASSERT_TRUE(mutex.Lock(0, &timedOut));
    EXPECT_FALSE(timedOut);
    // The owning thread gets it again at once, so it now holds two ownerships.
    ASSERT_TRUE(mutex.Lock(100, &timedOut));
    EXPECT_FALSE(OtherThreadCanLock(name));

    EXPECT_TRUE(mutex.Unlock());
    EXPECT_FALSE(OtherThreadCanLock(name)) << "one ownership is still held";
    // Unlock also takes a wait and a timedOut pointer. Either form drops one ownership, which is
    // why the probe succeeds after this second call.
    EXPECT_TRUE(mutex.Unlock(0, &timedOut));
    EXPECT_TRUE(OtherThreadCanLock(name));
    EXPECT_FALSE(mutex.Unlock()) << "this thread owns it no more";

    // Close gives up every ownership of the thread, recursive ones included.
    ASSERT_TRUE(mutex.Lock());
    ASSERT_TRUE(mutex.Lock());
    // Without this holder, Close would remove the mutex with its last holder, and the probe's Open
    // would fail for that reason instead.
    SharedMutex keeper(name);  // keeps the mutex alive across the Close
    ASSERT_TRUE(keeper.Open());
    EXPECT_TRUE(mutex.Close());
    EXPECT_TRUE(OtherThreadCanLock(name));
}

TEST(SharedMutex, WaitEndsWhenAnotherThreadReleasesInTime) {
    std::string name = testsupport::UniqueName("mutex");
    SharedMutex mutex(name);
    ASSERT_TRUE(mutex.Create());
    // Atomics hand the state between threads: held says the owner has locked, and release tells it
    // to unlock.
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread owner([&] {
        SharedMutex own(name);
        own.Open();
        own.Lock();
        held = true;
        testsupport::WaitFor([&] { return release.load(); });
        own.Unlock();
    });
    ASSERT_TRUE(testsupport::WaitFor([&] { return held.load(); }));
    bool timedOut = false;
    // The owner cannot release before release is set, so this short wait must expire.
    EXPECT_FALSE(mutex.Lock(20, &timedOut));
    EXPECT_TRUE(timedOut);
    release = true;
    // The long wait ends because the owner unlocks, well before the wait runs out.
    EXPECT_TRUE(mutex.Lock(10000, &timedOut));
    EXPECT_FALSE(timedOut);
    mutex.Unlock();
    owner.join();
}

TEST(SharedMutex, ProcessesExcludeEachOther) {
    std::string name = SecondProcess::Argument("name");
    // In the re-run binary this branch plays the second process. _exit ends it with the play's
    // code and skips test-framework teardown.
    if (!SecondProcess::Role().empty()) {
        _exit(PlaySecondProcess());
    }
    // The parent picks a fresh name and hands it to the child as the "name" argument.
    name = testsupport::UniqueName("mutex");
    SecondProcess other;
    ASSERT_TRUE(other.Start("mutex", {{"name", name}}));
    SharedMutex mutex(name);
    ASSERT_TRUE(other.Send("lock"));
    ASSERT_EQ("locked", other.Receive());
    ASSERT_TRUE(mutex.Open()) << "the second process created it";

    bool timedOut = false;
    EXPECT_FALSE(mutex.Lock(0, &timedOut)) << "0 tries once";
    EXPECT_TRUE(timedOut);
    timedOut = false;
    // A longer wait also times out while the other process holds the mutex.
    EXPECT_FALSE(mutex.Lock(30, &timedOut));
    EXPECT_TRUE(timedOut);

    ASSERT_TRUE(other.Send("unlock"));
    ASSERT_EQ("unlocked", other.Receive());
    EXPECT_TRUE(mutex.Lock(0, &timedOut));
    EXPECT_FALSE(timedOut);
    ASSERT_TRUE(other.Send("try"));
    // Now this process owns it, so the other side's single try times out.
    EXPECT_EQ("timed out", other.Receive());
    EXPECT_TRUE(mutex.Unlock());
    ASSERT_TRUE(other.Send("try"));
    EXPECT_EQ("locked", other.Receive());

    // Deleting while the second process keeps the mutex open leaves it in place.
    EXPECT_FALSE(mutex.Delete());
    EXPECT_TRUE(mutex.Exists());
    ASSERT_TRUE(other.Send("exit"));
    EXPECT_EQ(0, other.Wait());
    // The exit runs the child's destructor. This check therefore expects the failed Delete to have
    // given up this object's own hold as well.
    EXPECT_FALSE(mutex.Exists()) << "the mutex goes with its last holder";
}

TEST(SharedMutex, OwnerThatDiedDoesNotBlockAnyone) {
    std::string name = SecondProcess::Argument("name");
    if (!SecondProcess::Role().empty()) {
        _exit(PlaySecondProcess());
    }
    name = testsupport::UniqueName("mutex");
    SharedMutex mutex(name);
    // This handle keeps the mutex alive across each child's death, so the name survives for the
    // takeover.
    ASSERT_TRUE(mutex.Create());

    struct Case {
        const char* how;
        bool kill;
    };
    for (const Case& c : {Case{"killed", true}, Case{"exited holding it", false}}) {
        SCOPED_TRACE(c.how);
        SecondProcess other;
        ASSERT_TRUE(other.Start("mutex", {{"name", name}}));
        ASSERT_TRUE(other.Send("lock"));
        ASSERT_EQ("locked", other.Receive());
        // Holding it twice checks that a takeover clears the whole recursive count, not just one
        // level.
        ASSERT_TRUE(other.Send("lock"));  // owned twice when it dies
        ASSERT_EQ("locked", other.Receive());
        if (c.kill) {
            other.Kill();
        } else {
            ASSERT_TRUE(other.Send("vanish"));
            EXPECT_EQ(0, other.Wait());
        }
        bool timedOut = true;
        // A zero wait suffices, because a dead owner's hold is taken over without waiting.
        EXPECT_TRUE(mutex.Lock(0, &timedOut)) << "taken over at once";
        EXPECT_FALSE(timedOut);
        EXPECT_TRUE(mutex.Unlock());
        EXPECT_TRUE(OtherThreadCanLock(name)) << "released after one unlock";
    }
}

TEST(SharedMutex, MutexWhoseHoldersAllDiedIsGone) {
    std::string name = SecondProcess::Argument("name");
    if (!SecondProcess::Role().empty()) {
        _exit(PlaySecondProcess());
    }
    name = testsupport::UniqueName("mutex");
    SecondProcess other;
    ASSERT_TRUE(other.Start("mutex", {{"name", name}}));
    ASSERT_TRUE(other.Send("lock"));
    ASSERT_EQ("locked", other.Receive());
    // The child is killed while it is the only holder, so nothing keeps the mutex alive.
    other.Kill();

    // The dead process leaves its name behind; any process of this user that opens or creates a
    // mutex may already have swept it away, so only what this process then sees is checked.
    std::string path = SharedObjectHandle::ObjectPath('m', name);
    SharedMutex mutex(name);
    EXPECT_FALSE(mutex.Exists());
    EXPECT_NE(0, access(path.c_str(), F_OK)) << "a name nobody holds is cleared";
    EXPECT_FALSE(mutex.Open());
    ASSERT_TRUE(mutex.Create());
    // A zero-wait lock succeeds, so the new mutex is unowned, unlike the dead process's one.
    EXPECT_TRUE(mutex.Lock(0, nullptr)) << "a fresh mutex, not the dead one's";
    mutex.Unlock();
}

TEST(SharedMutex, ExcludesWhileHoldersComeAndGo) {
    // Every round opens and closes the mutex, so it keeps vanishing with its last holder and being
    // made again; two threads must still never hold two different mutexes of the one name.
    std::string name = testsupport::UniqueName("churn");
    const int kThreads = 4;
    const int kRounds = 500;
    // The read, yield and write sequence is left unguarded on purpose. If two threads held
    // different mutexes of one name, updates would be lost and the total would fall short.
    volatile long counter = 0;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                SharedMutex mutex(name);
                // Create either makes the mutex or opens the one another thread holds. A failure
                // is counted and its round is skipped.
                if (!mutex.Create() || !mutex.Lock()) {
                    ++failures;
                    continue;
                }
                long seen = counter;
                std::this_thread::yield();
                counter = seen + 1;
                // The handle goes out of scope at the end of each round, so the last holder's
                // close removes the mutex.
                mutex.Unlock();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, failures.load());
    // 4 threads times 500 rounds gives 2000 increments.
    EXPECT_EQ(kThreads * kRounds, counter);
    // Once every thread has finished, no holder is left, so the name must be gone.
    EXPECT_FALSE(SharedMutex(name).Exists());
}
