/*
 * Checks the file helpers against real files in private temporary directories. It covers type
 * queries, one-level directory creation, recursive removal with a failure report, rename without
 * overwrite, a shared-file opener that creates private files and truncates in place, advisory
 * locks between streams and between processes, and free-space lookup. Each test makes its own
 * TempDir, so no state is shared between tests. Any test that removes permissions puts them back,
 * so the TempDir can be deleted.
 */
#include "FileUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TestSupport.h"

namespace {

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A fresh stream each time means the read sees only what other streams have already flushed.
std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace

TEST(FileUtilsTest, FileAndDirectoryQueries) {
    testsupport::TempDir dir;
    WriteText(dir / "f", "x");
    EXPECT_TRUE(IsFile(dir / "f"));
    EXPECT_FALSE(IsDirectory(dir / "f"));
    EXPECT_TRUE(IsDirectory(dir.Path()));
    EXPECT_FALSE(IsFile(dir.Path()));
    EXPECT_FALSE(IsFile(dir / "missing"));
    EXPECT_FALSE(IsDirectory(dir / "missing"));
}

TEST(FileUtilsTest, MakeDirectoryCreatesOneLevel) {
    testsupport::TempDir dir;
    // A trailing slash is accepted. True only says the path now exists, whatever its type, so a
    // regular file in the way also gives true; only one level is created, so the parent must
    // already exist.
    EXPECT_TRUE(MakeDirectory(dir / "one/"));
    EXPECT_TRUE(IsDirectory(dir / "one"));
    EXPECT_TRUE(MakeDirectory(dir / "one"));  // already there
    EXPECT_FALSE(MakeDirectory(dir / "two/three"));  // parent missing
    WriteText(dir / "file", "x");
    EXPECT_TRUE(MakeDirectory(dir / "file"));  // anything existing counts

    // The optional mode sets the permissions, and the result is checked as exactly 0700.
    ASSERT_TRUE(MakeDirectory(dir / "private", 0700));
    struct stat status;
    ASSERT_EQ(stat((dir / "private").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST(FileUtilsTest, ListAndRemoveDirectoryTree) {
    testsupport::TempDir dir;
    testsupport::TempDir outside;
    WriteText(outside / "keep", "precious");
    std::string root = dir / "tree";
    ASSERT_TRUE(MakeDirectory(root));
    ASSERT_TRUE(MakeDirectory(root + "/sub"));
    WriteText(root + "/a", "1");
    WriteText(root + "/sub/b", "2");
    // The link points at another directory holding a file, so removal has to delete the link
    // without following it.
    ASSERT_EQ(symlink(outside.Path().c_str(), (root + "/link").c_str()), 0);

    std::vector<std::string> names = ListDirectory(root + "/");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "link", "sub"}));
    // A missing directory lists as empty rather than failing.
    EXPECT_TRUE(ListDirectory(dir / "missing").empty());

    std::ostringstream report;
    // On success nothing is written to the report; it is printed only to help diagnose a failure.
    EXPECT_TRUE(RemoveDirectoryRecursively(root, report)) << report.str();
    EXPECT_TRUE(report.str().empty());
    EXPECT_FALSE(IsDirectory(root));
    // The link went, the directory it pointed at did not.
    EXPECT_EQ(ReadText(outside / "keep"), "precious");

    // Removing a tree that does not exist counts as success.
    EXPECT_TRUE(RemoveDirectoryRecursively(dir / "missing", report));
}

TEST(FileUtilsTest, RemoveDirectoryReportsWhatItCouldNotRemove) {
    // Root could delete inside a 0500 directory, so the failure could not be produced.
    if (geteuid() == 0) {
        GTEST_SKIP() << "root ignores directory permissions";
    }
    testsupport::TempDir dir;
    std::string root = dir / "tree";
    ASSERT_TRUE(MakeDirectory(root));
    ASSERT_TRUE(MakeDirectory(root + "/locked"));
    WriteText(root + "/locked/f", "x");
    // With 0500 the walk can still list locked but cannot unlink f. The report names that entry's
    // full path followed by " (failed to remove)", and the tree stays in place.
    ASSERT_EQ(chmod((root + "/locked").c_str(), 0500), 0);

    std::ostringstream report;
    EXPECT_FALSE(RemoveDirectoryRecursively(root, report));
    EXPECT_NE(report.str().find(root + "/locked/f (failed to remove)\n"), std::string::npos) << report.str();
    EXPECT_TRUE(IsDirectory(root));
    // Write permission comes back so TempDir can clean up.
    chmod((root + "/locked").c_str(), 0700);
}

TEST(FileUtilsTest, RemoveAndRenameFiles) {
    testsupport::TempDir dir;
    WriteText(dir / "from", "new");
    WriteText(dir / "taken", "old");
    // An existing target makes the rename fail, and both files keep their content.
    EXPECT_FALSE(RenameFile(dir / "from", dir / "taken"));  // never overwrites
    EXPECT_EQ(ReadText(dir / "taken"), "old");
    EXPECT_TRUE(RenameFile(dir / "from", dir / "to"));
    EXPECT_EQ(ReadText(dir / "to"), "new");
    EXPECT_FALSE(IsFile(dir / "from"));

    EXPECT_TRUE(RemoveFile(dir / "to"));
    // The second removal fails because the file is already gone. RemoveFile also refuses a
    // directory, which needs RemoveEmptyDirectory instead.
    EXPECT_FALSE(RemoveFile(dir / "to"));
    ASSERT_TRUE(MakeDirectory(dir / "empty"));
    EXPECT_FALSE(RemoveFile(dir / "empty"));
    EXPECT_TRUE(RemoveEmptyDirectory(dir / "empty"));
}

TEST(FileUtilsTest, SharedFileIsPrivateAndTruncatesInPlace) {
    testsupport::TempDir dir;
    std::string path = dir / "log.txt";
    // The file is created with mode 0600.
    FILE* stream = OpenSharedFile(path, "w+");
    ASSERT_NE(stream, nullptr);
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    std::fputs("hello world", stream);
    // Another reader sees the flushed text while the file stays open.
    std::fflush(stream);
    EXPECT_EQ(ReadText(path), "hello world");
    // "hello world" is cut to its first 5 bytes, "hello". The "!" written next lands straight
    // after them, giving "hello!", so the stream position must follow the new end.
    EXPECT_TRUE(TruncateFile(stream, 5));
    EXPECT_EQ(ReadText(path), "hello");
    std::fputs("!", stream);
    std::fclose(stream);
    EXPECT_EQ(ReadText(path), "hello!");

    EXPECT_EQ(OpenSharedFile(dir / "missing", "r"), nullptr);
    // An unknown mode string gives nullptr instead of opening the file.
    EXPECT_EQ(OpenSharedFile(path, "q"), nullptr);
    // "a" writes after the existing content.
    FILE* appended = OpenSharedFile(path, "a");
    ASSERT_NE(appended, nullptr);
    std::fputs("?", appended);
    std::fclose(appended);
    EXPECT_EQ(ReadText(path), "hello!?");
}

TEST(FileUtilsTest, LockExcludesOtherStreamsOfTheSameFile) {
    testsupport::TempDir dir;
    // Both streams belong to the same process, so a lock held through one stream has to shut out
    // the other.
    FILE* first = OpenSharedFile(dir / "lock", "w+");
    FILE* second = OpenSharedFile(dir / "lock", "r+");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    bool timedOut = true;
    // A wait of 0 tries once. timedOut says whether the failure came from the lock being held.
    EXPECT_TRUE(LockFile(first, 0, &timedOut));
    EXPECT_FALSE(timedOut);
    EXPECT_FALSE(LockFile(second, 0, &timedOut));
    EXPECT_TRUE(timedOut);
    EXPECT_TRUE(UnlockFile(first));
    // kLockWaitForever blocks until the lock is free; here it is already free.
    EXPECT_TRUE(LockFile(second, kLockWaitForever, &timedOut));
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(UnlockFile(second));

    // A null stream fails with timedOut false, which lets a caller tell a bad argument apart from
    // contention.
    EXPECT_FALSE(LockFile(nullptr, 0, &timedOut));
    EXPECT_FALSE(timedOut);
    std::fclose(first);
    std::fclose(second);
}

// The two pipes order the processes. The child reports on locked once it holds the lock, then
// waits for a byte on release. The parent checks that its own try fails, sends the release byte
// and retries with a wait, which has to succeed once the child unlocks.
TEST(FileUtilsTest, LockWaitsForAnotherProcessToRelease) {
    testsupport::TempDir dir;
    std::string path = dir / "lock";
    int locked[2];
    int release[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FILE* stream = OpenSharedFile(path, "w+");
        // The byte tells the parent whether the child got the lock, so a failure there shows as a
        // failed assertion instead of a hang.
        char byte = LockFile(stream, 0, nullptr) ? 1 : 0;
        (void)!write(locked[1], &byte, 1);
        (void)!read(release[0], &byte, 1);
        UnlockFile(stream);
        // _exit leaves the child without running the test framework's exit handlers and static
        // destructors it shares with the parent.
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(locked[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);

    FILE* stream = OpenSharedFile(path, "r+");
    ASSERT_NE(stream, nullptr);
    bool timedOut = false;
    EXPECT_FALSE(LockFile(stream, 0, &timedOut));
    EXPECT_TRUE(timedOut);

    ASSERT_EQ(write(release[1], &byte, 1), 1);
    // The child may still be holding the lock when this call starts, so a nonzero wait is needed
    // here.
    EXPECT_TRUE(LockFile(stream, 10, &timedOut));
    EXPECT_FALSE(timedOut);
    UnlockFile(stream);
    std::fclose(stream);
    int status = 0;
    // Reaping the child leaves no zombie behind.
    waitpid(child, &status, 0);
    for (int fd : {locked[0], locked[1], release[0], release[1]}) {
        close(fd);
    }
}

// A path that does not exist yet still gets a positive figure, taken from the file system it would
// live on. A relative path also succeeds; its value is not compared.
TEST(FileUtilsTest, FreeDiskSpaceOfMissingPathUsesItsFileSystem) {
    testsupport::TempDir dir;
    uint64_t existing = 0;
    uint64_t missing = 0;
    EXPECT_TRUE(GetFreeDiskSpace(dir.Path(), existing));
    EXPECT_TRUE(GetFreeDiskSpace(dir / "not/there/yet", missing));
    EXPECT_GT(existing, 0u);
    EXPECT_GT(missing, 0u);
    uint64_t relative = 0;
    EXPECT_TRUE(GetFreeDiskSpace("relative/path", relative));
}
