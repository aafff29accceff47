/*
 * Tests shared memory blocks of two kinds, FILE and SYSTEM, made by MakeSharedMemory or directly
 * as SharedMemoryPosix. A block must be made or opened with Create or Open before Attach hands out
 * a view, and detached before Resize. FILE blocks live as files in the configuration directory,
 * named by the escaped block name plus its rounded size, and persist; SYSTEM blocks last while
 * some process holds them. Sharing between processes is checked against a SecondProcess that
 * reruns this binary and obeys text commands. Faults from full or shortened storage are provoked
 * inside forked children, so that only the child dies.
 */
#include "SharedMemory.h"

#include <cstring>
#include <fstream>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Directories.h"
#include "ForkedResult.h"
#include "FullFileSystem.h"
#include "LogCapture.h"
#include "SecondProcess.h"
#include "SharedMemoryPosix.h"
#include "SharedMutex.h"
#include "SharedObjectHandle.h"
#include "SystemInfo.h"
#include "TestSupport.h"

using utilstest::SecondProcess;

namespace {

// Read once at static initialization. The tests treat 1000 bytes and kPage as the same single
// page, so they expect a page of at least 1000 bytes.
const uint64_t kPage = GetPageSize();

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Any text other than "FILE" selects SYSTEM; the second process receives the type as text among
// its arguments.
SharedMemory::Type TypeFromText(const std::string& text) {
    return text == "FILE" ? SharedMemory::Type::FILE : SharedMemory::Type::SYSTEM;
}

// Reads a NUL-terminated string starting at offset and leaves the block attached for reading.
// Fresh pages read as zeros, so a new block gives "". The "<not attached>" marker is what
// BlockCutShortByAnotherProgramIsRefusedNotFaulted expects when Attach fails.
std::string ReadText(SharedMemory& memory, uint64_t offset = 0) {
    const char* view = static_cast<const char*>(memory.Attach(SharedMemory::Access::Read));
    return view != nullptr ? std::string(view + offset) : "<not attached>";
}

// Copies the terminating NUL too, so offset + size + 1 must stay within the block.
bool WriteText(SharedMemory& memory, const std::string& text, uint64_t offset = 0) {
    char* view = static_cast<char*>(memory.Attach(SharedMemory::Access::ReadWrite));
    if (view == nullptr) {
        return false;
    }
    std::memcpy(view + offset, text.c_str(), text.size() + 1);
    return true;
}

// The second process's part: makes the block named by the test and follows its commands.
int PlaySecondProcess() {
    // Every argument arrives as text from the test's Start call.
    auto memory = MakeSharedMemory(SecondProcess::Argument("name"), std::stoull(SecondProcess::Argument("size")),
                                   TypeFromText(SecondProcess::Argument("type")));
    // Exit code 2 means the setup failed and 3 an unknown command. The test only checks for 0 from
    // Wait.
    if (!memory->Create() || !WriteText(*memory, "hello from the second process")) {
        return 2;
    }
    // The test waits for this handshake before it opens the block.
    SecondProcess::Report("created");
    // Every command except exit gets exactly one Report, which keeps the test's Send and Receive
    // pairs in step.
    for (;;) {
        std::string command = SecondProcess::ReceiveCommand();
        if (command == "read") {
            SecondProcess::Report(ReadText(*memory));
        } else if (command == "grow") {
            // Moves to three more pages and marks the last byte's page.
            uint64_t size = memory->GetSize() + 3 * kPage;
            // Detach comes first because Resize refuses while attached. "grown" plus its NUL fills
            // the last six bytes: with 4096-byte pages, 1000 + 12288 = 13288 bytes, written at
            // 13282.
            bool done = memory->Detach() && memory->Resize(size) && WriteText(*memory, "grown", size - 6);
            // The new size goes back as decimal text so that the test can reopen the block with
            // it.
            SecondProcess::Report(done ? std::to_string(size) : "failed");
        } else if (command == "delete") {
            SecondProcess::Report(memory->Delete() ? "deleted" : "failed");
        } else if (command == "exit") {
            return 0;
        } else {
            return 3;
        }
    }
}

}  // namespace

// Sizes 0 and 1 round up to one page, kPage stays one page and kPage + 1 needs two. Each case
// checks the file's path, length and 0600 mode, and that Delete removes it.
TEST(SharedMemory, FileBlocksAreNamedByTheirPageCount) {
    struct Case {
        uint64_t size;
        uint64_t rounded;
    };
    for (const Case& c : {Case{0, kPage}, Case{1, kPage}, Case{kPage, kPage}, Case{kPage + 1, 2 * kPage}}) {
        std::string name = testsupport::UniqueName("dir/block");
        SharedMemoryPosix memory(name, c.size, SharedMemory::Type::FILE);
        ASSERT_TRUE(memory.Create()) << c.size;
        EXPECT_EQ(c.rounded, memory.GetRoundedSize());
        // The expected path is built independently of GetObjectPath: escaped name, '_', rounded
        // byte count.
        std::string file = GetConfigDirectory() + SharedObjectHandle::EscapeName(name) + "_" + std::to_string(c.rounded);
        EXPECT_EQ(file, memory.GetObjectPath(c.rounded));
        EXPECT_NE(std::string::npos, file.find("dir%2Fblock")) << "the '/' cannot reach the path";
        struct stat status = {};
        ASSERT_EQ(0, stat(file.c_str(), &status)) << file;
        EXPECT_EQ(static_cast<off_t>(c.rounded), status.st_size);
        EXPECT_EQ(0600u, status.st_mode & 0777);
        EXPECT_NE(nullptr, memory.Attach(SharedMemory::Access::ReadWrite)) << "a size of 0 maps one page";
        EXPECT_TRUE(memory.Delete());
        EXPECT_FALSE(FileExists(file));
    }
}

// Walks one block through its states in order; each expectation depends on the calls before it.
TEST(SharedMemory, StatesAndTheirRefusals) {
    for (SharedMemory::Type type : {SharedMemory::Type::FILE, SharedMemory::Type::SYSTEM}) {
        SCOPED_TRACE(type == SharedMemory::Type::FILE ? "FILE" : "SYSTEM");
        // An empty name, or "..", is refused before anything is made.
        auto unnamed = MakeSharedMemory("", 100, type);
        EXPECT_FALSE(unnamed->Exists());
        EXPECT_FALSE(unnamed->Create());
        EXPECT_FALSE(unnamed->Open());
        EXPECT_FALSE(MakeSharedMemory("..", 100, type)->Create());

        auto memory = MakeSharedMemory(testsupport::UniqueName("states"), 100, type);
        EXPECT_FALSE(memory->Close()) << "never opened";
        EXPECT_EQ(nullptr, memory->Attach(SharedMemory::Access::Read)) << "not open";
        EXPECT_FALSE(memory->Resize(200)) << "not open";
        EXPECT_FALSE(memory->Exists());
        ASSERT_TRUE(memory->Create());
        EXPECT_TRUE(memory->Exists());
        EXPECT_TRUE(memory->Create()) << "already open counts as done";
        EXPECT_TRUE(memory->Open()) << "already open counts as done";

        // Access::None yields no view. Attaching with the same access returns the same view, while
        // Read after ReadWrite changes the recorded access.
        EXPECT_EQ(nullptr, memory->Attach(SharedMemory::Access::None));
        void* view = memory->Attach(SharedMemory::Access::ReadWrite);
        ASSERT_NE(nullptr, view);
        EXPECT_EQ(view, memory->Attach(SharedMemory::Access::ReadWrite)) << "the same view again";
        ASSERT_TRUE(WriteText(*memory, "data"));
        ASSERT_NE(nullptr, memory->Attach(SharedMemory::Access::Read));
        EXPECT_EQ(SharedMemory::Access::Read, memory->GetAttachedAccess());
        EXPECT_EQ("data", ReadText(*memory));
        char* writeView = static_cast<char*>(memory->Attach(SharedMemory::Access::Write));
        ASSERT_NE(nullptr, writeView);
        EXPECT_EQ("data", std::string(writeView)) << "a Write view reads back";

        EXPECT_FALSE(memory->Resize(200)) << "attached";
        EXPECT_TRUE(memory->Detach());
        EXPECT_FALSE(memory->Detach());
        // 100 bytes already take one page, so Resize(kPage) only records the size. kPage + 1 needs
        // a second page, which SYSTEM refuses.
        EXPECT_TRUE(memory->Resize(kPage)) << "the same page count only records the size";
        EXPECT_EQ(kPage, memory->GetSize());
        EXPECT_EQ(type == SharedMemory::Type::FILE, memory->Resize(kPage + 1))
            << "only FILE blocks change their page count";

        // Close drops the view and the rounded size, but the name stays until Delete.
        EXPECT_TRUE(memory->Close());
        EXPECT_FALSE(memory->IsAttached());
        EXPECT_EQ(0u, memory->GetRoundedSize());
        EXPECT_TRUE(memory->Delete());
        EXPECT_FALSE(memory->Exists());
    }
}

TEST(SharedMemory, OpenRefusesMissingShortAndOtherSizedBlocks) {
    for (SharedMemory::Type type : {SharedMemory::Type::FILE, SharedMemory::Type::SYSTEM}) {
        SCOPED_TRACE(type == SharedMemory::Type::FILE ? "FILE" : "SYSTEM");
        std::string name = testsupport::UniqueName("open");
        SharedMemoryPosix missing(name, 1000, type);
        EXPECT_FALSE(missing.Open());
        // GetObjectPath(kPage) is the file that a one-page FILE block of this name would use.
        EXPECT_FALSE(FileExists(missing.GetObjectPath(kPage))) << "opening never creates";

        SharedMemoryPosix creator(name, 1000, type);
        ASSERT_TRUE(creator.Create());
        SharedMemoryPosix larger(name, 3 * kPage, type);
        // 3 * kPage differs from the creator's one page. The later Open of kPage succeeds because
        // 1000 bytes and kPage share one page.
        EXPECT_FALSE(larger.Open()) << "another page count";
        // A FILE block of another page count is another file; a SYSTEM block is joined, and is
        // too small.
        EXPECT_EQ(type == SharedMemory::Type::FILE, larger.Create());
        SharedMemoryPosix same(name, kPage, type);
        EXPECT_TRUE(same.Open());
        creator.Delete();
    }

    // A backing file shorter than the block would crash the first access past its end.
    std::string name = testsupport::UniqueName("short");
    SharedMemoryPosix memory(name, 1000, SharedMemory::Type::FILE);
    { std::ofstream(memory.GetObjectPath(kPage)) << "too short"; }
    EXPECT_FALSE(memory.Open());
    EXPECT_TRUE(memory.Delete());
}

TEST(SharedMemory, DeleteRemovesEveryFileSizeOfTheBlockOnly) {
    std::string name = testsupport::UniqueName("resize");
    SharedMemoryPosix memory(name, 1000, SharedMemory::Type::FILE);
    ASSERT_TRUE(memory.Create());
    ASSERT_TRUE(WriteText(memory, "kept"));
    ASSERT_TRUE(memory.Detach());
    // The resize moves the block to a new file named after 5 * kPage and removes the one-page
    // file; contents are not carried over.
    ASSERT_TRUE(memory.Resize(5 * kPage));
    std::string small = memory.GetObjectPath(kPage);
    std::string large = memory.GetObjectPath(5 * kPage);
    EXPECT_FALSE(FileExists(small)) << "the old size goes with the resize";
    EXPECT_TRUE(FileExists(large));
    EXPECT_EQ("", ReadText(memory)) << "a new page count is a new file";
    ASSERT_TRUE(memory.Detach());
    ASSERT_TRUE(WriteText(memory, "same pages"));
    ASSERT_TRUE(memory.Detach());
    // 5 * kPage - 1 rounds to the same five pages, yet the block still reads empty afterwards.
    ASSERT_TRUE(memory.Resize(5 * kPage - 1));
    EXPECT_EQ("", ReadText(memory)) << "another size of the same page count is a new file too";
    // A size that a process which ended half way through a resize left behind.
    std::ofstream(small) << "x";

    // The base path lacks the "_<bytes>" suffix. The names below share the prefix but not the
    // pattern "_" followed only by digits, and the neighbour's file reads base_1_<kPage>. Delete
    // must leave all of them alone.
    std::string base = memory.GetFileBasePath();
    std::vector<std::string> others = {base + "_abc", base + "_12x", base + "_", base + "x_4096"};
    SharedMemoryPosix neighbour(name + "_1", 1000, SharedMemory::Type::FILE);  // named like a size
    ASSERT_TRUE(neighbour.Create());
    others.push_back(neighbour.GetObjectPath(kPage));
    // Stops before the last entry, the neighbour's file, which its own Create has already written.
    for (size_t i = 0; i + 1 < others.size(); ++i) {
        std::ofstream(others[i]) << "x";
    }
    EXPECT_TRUE(memory.Delete());
    EXPECT_FALSE(FileExists(small));
    EXPECT_FALSE(FileExists(large));
    // Each survivor is checked, then removed by hand.
    for (const std::string& other : others) {
        EXPECT_TRUE(FileExists(other)) << other;
        unlink(other.c_str());
    }
}

// In the first scope the block object ends without Delete. A SYSTEM block then has no holder left
// and vanishes, while a FILE block keeps its text.
TEST(SharedMemory, SystemBlocksLiveWhileHeldAndFileBlocksPersist) {
    for (SharedMemory::Type type : {SharedMemory::Type::FILE, SharedMemory::Type::SYSTEM}) {
        bool persists = type == SharedMemory::Type::FILE;
        SCOPED_TRACE(persists ? "FILE" : "SYSTEM");
        std::string name = testsupport::UniqueName("lifetime");
        {
            auto memory = MakeSharedMemory(name, 100, type);
            ASSERT_TRUE(memory->Create());
            ASSERT_TRUE(WriteText(*memory, "remembered"));
        }
        auto again = MakeSharedMemory(name, 100, type);
        EXPECT_EQ(persists, again->Exists());
        // Create on the persisted FILE block joins it; a SYSTEM block is made anew and reads
        // zeros.
        ASSERT_TRUE(again->Create());
        EXPECT_EQ(persists ? "remembered" : "", ReadText(*again));
        EXPECT_TRUE(again->Delete());
    }
}

TEST(SharedMemory, ProcessesShareBlocks) {
    // A non-empty Role means this run is the second process started below. It plays its part and
    // leaves through _exit, skipping the test framework's teardown.
    if (!SecondProcess::Role().empty()) {
        _exit(PlaySecondProcess());
    }
    for (const char* typeText : {"FILE", "SYSTEM"}) {
        SCOPED_TRACE(typeText);
        SharedMemory::Type type = TypeFromText(typeText);
        std::string name = testsupport::UniqueName("shared");
        SecondProcess other;
        // These pairs become the SecondProcess::Argument values read in PlaySecondProcess.
        ASSERT_TRUE(other.Start("memory", {{"name", name}, {"size", "1000"}, {"type", typeText}}));
        ASSERT_EQ("created", other.Receive());

        auto memory = MakeSharedMemory(name, 1000, type);
        EXPECT_TRUE(memory->Exists());
        ASSERT_TRUE(memory->Open());
        EXPECT_EQ("hello from the second process", ReadText(*memory));
        ASSERT_TRUE(WriteText(*memory, "hello from the test"));
        ASSERT_TRUE(other.Send("read"));
        EXPECT_EQ("hello from the test", other.Receive());

        auto joined = MakeSharedMemory(name, 1000, type);
        ASSERT_TRUE(joined->Create()) << "creating an existing block joins it";
        EXPECT_EQ("hello from the test", ReadText(*joined));
        joined->Close();

        // Only FILE blocks can change their page count, so only they are grown.
        if (type == SharedMemory::Type::FILE) {
            ASSERT_TRUE(other.Send("grow"));
            std::string grown = other.Receive();
            ASSERT_NE("failed", grown);
            uint64_t size = std::stoull(grown);
            auto reopened = MakeSharedMemory(name, size, type);
            ASSERT_TRUE(reopened->Open()) << "others reopen with the new size";
            EXPECT_EQ("grown", ReadText(*reopened, size - 6));
            EXPECT_FALSE(memory->HasName()) << "the earlier size was replaced";
            EXPECT_TRUE(reopened->HasName());
            EXPECT_EQ("", ReadText(*memory)) << "the earlier size gave its pages back; its view reads zeros";
        }

        // Delete by the other process removes the name, so a new object sees no block.
        ASSERT_TRUE(other.Send("delete"));
        EXPECT_EQ("deleted", other.Receive());
        EXPECT_FALSE(MakeSharedMemory(name, 1000, type)->Exists());
        if (type == SharedMemory::Type::SYSTEM) {
            EXPECT_EQ("hello from the test", ReadText(*memory)) << "a mapped view outlives the name";
        }
        ASSERT_TRUE(other.Send("exit"));
        EXPECT_EQ(0, other.Wait());
        memory->Close();
    }
}

TEST(SharedMemory, SystemBlockHeldByAnotherProcessOutlivesItsCreator) {
    if (!SecondProcess::Role().empty()) {
        _exit(PlaySecondProcess());
    }
    std::string name = testsupport::UniqueName("held");
    SecondProcess other;
    ASSERT_TRUE(other.Start("memory", {{"name", name}, {"size", "1000"}, {"type", "SYSTEM"}}));
    ASSERT_EQ("created", other.Receive());
    auto memory = MakeSharedMemory(name, 1000, SharedMemory::Type::SYSTEM);
    ASSERT_TRUE(memory->Open());
    // The child dies without closing; this process's open handle keeps the SYSTEM object alive.
    other.Kill();

    EXPECT_TRUE(memory->Exists()) << "this process still holds it";
    EXPECT_EQ("hello from the second process", ReadText(*memory));
    memory->Close();
    EXPECT_FALSE(memory->Exists()) << "gone with its last holder";
    // Create succeeds because the name was removed with its last holder.
    ASSERT_TRUE(memory->Create());
    EXPECT_EQ("", ReadText(*memory)) << "created again, it is fresh";
    memory->Delete();
}

TEST(SharedMemory, FullFileSystemRefusesTheObjectInsteadOfFaultingItsUser) {
    // A block or mutex given only its length would fault (SIGBUS) whoever touches a page the
    // file system then has no room for; it must be refused at its making instead, with the cause.
    testsupport::SmallFileSystem home(256 * 1024);
    if (!home.IsMounted()) {
        GTEST_SKIP() << home.SkipReason();
    }
    // The system's text for ENOSPC; the outcome string mentions the cause only when the captured
    // log contains it.
    const std::string noRoom = GetSystemErrorText(ENOSPC);
    const std::string name = testsupport::UniqueName("full");
    // Each case runs in a child of its own, so that a fault ends the child and not the test.
    auto fullConfigurationFolder = [&] {
        setenv("HOME", home.Path().c_str(), 1);
        ForgetHomeAndConfigDirectories();
        GetConfigDirectory();
        return home.Fill() ? std::string() : std::string("cannot fill the configuration folder");
    };
    auto fullSharedMemory = [] { return testsupport::EnterFullSharedMemoryDirectory(256 * 1024); };
    // 16 * kPage - 1 bytes of 'x' plus the NUL cover exactly the 16 pages, touching every page
    // that would lack backing storage.
    auto block = [&](SharedMemory::Type type) {
        auto memory = MakeSharedMemory(name, 16 * kPage, type);
        return memory->Create() && WriteText(*memory, std::string(16 * kPage - 1, 'x'));
    };
    struct Case {
        const char* what;
        std::function<std::string()> fill;
        std::function<bool()> use;
    };
    const Case cases[] = {
        {"FILE block in a full configuration folder", fullConfigurationFolder,
         [&] { return block(SharedMemory::Type::FILE); }},
        {"SYSTEM block in a full /dev/shm", fullSharedMemory, [&] { return block(SharedMemory::Type::SYSTEM); }},
        {"named mutex in a full /dev/shm", fullSharedMemory,
         [&] {
             SharedMutex mutex(name);
             return mutex.Create() && mutex.Lock() && mutex.Unlock();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fault kills only the forked child, so it can never yield the expected string.
        std::string outcome = utilstest::ForkedResult([&] {
            std::string failure = c.fill();
            if (!failure.empty()) {
                // Angle brackets mark a setup failure, kept apart from the "made" and "refused"
                // outcomes.
                return "<" + failure + ">";
            }
            LogCapture log;
            std::string result = c.use() ? "made" : "refused";
            return result + (log.Contains(noRoom) ? " naming the cause" : "");
        });
        EXPECT_EQ("refused naming the cause", outcome);
    }
}

TEST(SharedMemory, BlockCutShortByAnotherProgramIsRefusedNotFaulted) {
    // Another program (or a user) shortens the backing file of an open block: attaching then must
    // fail with an error instead of mapping pages that are gone.
    const std::string name = testsupport::UniqueName("cut");
    std::string outcome = utilstest::ForkedResult([&] {
        LogCapture log;
        auto memory = MakeSharedMemory(name, 2 * kPage, SharedMemory::Type::FILE);
        // The cast reaches GetObjectPath to find the backing file's path.
        auto* posix = dynamic_cast<SharedMemoryPosix*>(memory.get());
        if (!memory->Create() || !WriteText(*memory, "before") || !memory->Detach()) {
            return std::string("<no block>");
        }
        // After Detach the block stays open while its file shrinks to zero bytes, shorter than its
        // two pages.
        if (truncate(posix->GetObjectPath(2 * kPage).c_str(), 0) != 0) {
            return std::string("<no truncate>");
        }
        // ReadText attaches again. The expected result is a refusal with "<not attached>" and a
        // logged "fewer than" message, not a SIGBUS on reading.
        std::string read = ReadText(*memory);
        return read + (log.Contains("fewer than") ? " logged" : "");
    });
    EXPECT_EQ("<not attached> logged", outcome);
}
