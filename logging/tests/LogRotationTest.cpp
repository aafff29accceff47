/*
 * Tests how the file log handler moves an old log aside and empties it. This happens at open for a
 * log last written on an earlier day, and before a write that would pass the maximum size. Other
 * cases cover several copies of one day, a copy that cannot be made, a busy or missing lock file,
 * and a full disk. Each test builds files in the fixture's private directory and backdates them
 * through their modification times. It then drives the handler through Write, Close and its
 * setters. Afterwards it checks file contents, directory listings and the diagnostics the handler
 * logged. Expected dated names are built by formatting the same timestamps the tests set as local
 * dates.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <regex>

#include <fcntl.h>
#include <sys/stat.h>

#include "FileLogTestSupport.h"
#include "FileUtils.h"
#include "FullFileSystem.h"
#include "SystemInfo.h"

using namespace loggingtest;

namespace {

// Sets both the access and the modification time to whole seconds. The tests backdate logs with it
// so that the last write falls on an earlier day. The ASSERT only returns from this helper, not
// from the calling test.
void SetModificationTime(const std::string& path, std::time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// status starts zeroed and the stat result is not checked, so a missing file yields 0.
std::time_t ModificationTime(const std::string& path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_mtime;
}

// Formats the local date as eight digits, year then month then day; the 16-byte buffer leaves room
// for the terminator.
std::string Date(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[16];
    std::strftime(text, sizeof(text), "%Y%m%d", &local);
    return text;
}

// Noon of the day before today, local time.
std::time_t YesterdayNoon() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // On the first of a month this gives day 0, which mktime normalizes to the last day of the
    // previous month.
    local.tm_mday -= 1;
    // Noon keeps the result on that day even if a daylight-saving change shifts it by an hour.
    local.tm_hour = 12;
    local.tm_min = 0;
    local.tm_sec = 0;
    // -1 lets mktime work out daylight saving for the new date instead of keeping today's flag.
    local.tm_isdst = -1;
    return std::mktime(&local);
}

}  // namespace

// yesterday_ is fixed once per test, so every backdated time and every expected dated name refers
// to the same day.
class LogRotationTest : public ::testing::Test, public FileLogFixture {
protected:
    // app.log holding one line, last written yesterday.
    std::string MakeYesterdaysLog() {
        std::string path = dir_ / "app.log";
        WriteFile(path, "old line\n");
        SetModificationTime(path, yesterday_);
        return path;
    }
    // Yesterday's copy name: app-, the date, an optional suffix such as -0001, then .log.
    std::string DatedName(const std::string& suffix = "") {
        return dir_ / ("app-" + Date(yesterday_) + suffix + ".log");
    }

    std::time_t yesterday_ = YesterdayNoon();
};

TEST_F(LogRotationTest, LogOfAnEarlierDayIsCopiedAndEmptiedAtOpen) {
    std::string path = MakeYesterdaysLog();
    auto handler = MakeHandler("app.log");
    // The first write opens the file, and the earlier day's content is moved aside at that point.
    handler->Write(MakeFileRecord(3, "today"));
    handler->Close();

    std::string copy = DatedName();
    EXPECT_EQ(ReadFile(copy), "old line\n");
    // The copy keeps the modification time of the log it came from.
    EXPECT_EQ(ModificationTime(copy), yesterday_);
    struct stat status {};
    ASSERT_EQ(stat(copy.c_str(), &status), 0);
    // Only the owner may read and write the copy.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    auto lines = ReadLines(path);
    // The emptied log holds the banner line and then the record.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], BannerLine())) << lines[0];
    EXPECT_EQ(LineBody(lines[1]), "I [Foo.cpp:10] today");
    std::vector<std::string> expected = {"Moving old log file out of the way...", "Rotating log into " + copy + "...",
                                         "... done!", "Logging to " + path};
    EXPECT_EQ(Diagnostics().Messages(), expected);
    // The lock file is hidden, named after the log without its extension, and stays next to the
    // log.
    EXPECT_TRUE(IsFile(dir_ / ".app.lock"));
}

TEST_F(LogRotationTest, DatedNamesOfOneDayAreNumbered) {
    const struct {
        int existing;  // dated copies of yesterday already there: unnumbered, then 0001, 0002, ...
        const char* expected;
    } cases[] = {{0, ""}, {1, "-0001"}, {2, "-0002"}, {99, "-0099"}, {100, nullptr}};
    for (const auto& c : cases) {
        std::string path = MakeYesterdaysLog();
        for (int i = 0; i < c.existing; ++i) {
            char suffix[16] = "";
            // Index 0 writes the unnumbered name; index 5 writes -0005.
            if (i > 0) {
                std::snprintf(suffix, sizeof(suffix), "-%04d", i);
            }
            WriteFile(DatedName(suffix), "earlier copy\n");
        }
        auto handler = MakeHandler("app.log");
        handler->Write(MakeFileRecord(3, "today"));
        handler->Close();
        // Rotated: the copy takes the first free name, and the log holds banner and record.
        if (c.expected != nullptr) {
            EXPECT_EQ(ReadFile(DatedName(c.expected)), "old line\n") << c.existing;
            EXPECT_EQ(ReadLines(path).size(), 2u) << c.existing;
        } else {
            EXPECT_TRUE(Diagnostics().HasMessage("All 100 existing files at " + (dir_ / ("app-" + Date(yesterday_))) +
                                                 ".log exist, cannot rotate"));
            auto lines = ReadLines(path);
            ASSERT_EQ(lines.size(), 3u);
            EXPECT_EQ(lines[0], "old line");
        }
        // Clears the directory, lock file included, so each case starts with only its own files.
        for (const std::string& name : ListDirectory(dir_.Path())) {
            RemoveFile(dir_ / name);
        }
    }
}

TEST_F(LogRotationTest, LogAboutToPassItsMaximumIsRotatedFirst) {
    std::string path = dir_ / "app.log";
    // 900 bytes ending in a newline. The banner written at open still fits under 1000, but the
    // record after it does not. So the copy holds the 900 bytes plus the banner, and the log keeps
    // only the record.
    std::string earlier(900, 'x');
    earlier.back() = '\n';
    WriteFile(path, earlier);
    auto handler = MakeHandler("app.log");
    // Unbuffered so that each Write reaches the file and can be read back at once.
    handler->SetBuffering(false);
    handler->SetMaxSize(1000);
    handler->Write(MakeFileRecord(3, "first"));

    // A size rotation names its copy by today's date.
    std::string today = Date(std::time(nullptr));
    std::string copy = dir_ / ("app-" + today + ".log");
    std::string copied = ReadFile(copy);
    EXPECT_EQ(copied.substr(0, 900), earlier);
    EXPECT_NE(copied.find("started logging"), std::string::npos);
    auto lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(LineBody(lines[0]), "I [Foo.cpp:10] first");
    // The reported size is the whole log at rotation time, which equals the copy's size.
    EXPECT_TRUE(Diagnostics().HasMessage("Log file is " + std::to_string(copied.size()) + " bytes, rotating..."));
    EXPECT_TRUE(Diagnostics().HasMessage("Rotating log into " + copy + "..."));

    // A batch larger than the maximum rotates the log once, then lands whole in the emptied log.
    std::string big(2000, 'b');
    handler->Write(MakeFileRecord(3, big));
    // The dated name of today is taken, so this second copy gets -0001, and only one copy is made.
    EXPECT_TRUE(IsFile(dir_ / ("app-" + today + "-0001.log")));
    EXPECT_FALSE(IsFile(dir_ / ("app-" + today + "-0002.log")));
    lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(LineBody(lines[0]), "I [Foo.cpp:10] " + big);

    // A smaller maximum applies at once.
    handler->SetMaxSize(10);
    // Lowering the maximum below the current size rotates at once, without waiting for a write.
    EXPECT_TRUE(IsFile(dir_ / ("app-" + today + "-0002.log")));
    EXPECT_EQ(ReadFile(path), "");
}

TEST_F(LogRotationTest, FailedCopyLeavesTheLogAlone) {
    std::string path = MakeYesterdaysLog();
    // A directory in the way of the dated name: the copy cannot be made.
    ASSERT_EQ(mkdir(DatedName().c_str(), 0700), 0);
    auto handler = MakeHandler("app.log");
    handler->Write(MakeFileRecord(3, "today"));
    handler->Close();
    // The backup open fails with EISDIR, and the handler logs the system's text for it.
    EXPECT_TRUE(Diagnostics().HasMessage("Failed to open backup log file " + DatedName() + ": " +
                                         GetSystemErrorText(EISDIR)));
    auto lines = ReadLines(path);
    // Old line, banner, record: the log was appended to rather than emptied.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "old line");
    EXPECT_EQ(LineBody(lines[2]), "I [Foo.cpp:10] today");
}

TEST_F(LogRotationTest, LogsAtLocationAreTheLogAndItsDatedCopiesOldestFirst) {
    const struct {
        const char* name;
        bool belongs;
        std::time_t age;
    } files[] = {
        {"app.log", true, 10},          {"app-20191108.log", true, 40}, {"app-20191108-0001.log", true, 30},
        {"app-.log", true, 20},         {"app.txt", false, 0},          {"appx.log", false, 0},
        {"app-2019x.log", false, 0},    {"other.log", false, 0},        {"app-20191108.log.gz", false, 0},
    };
    std::time_t now = std::time(nullptr);
    for (const auto& file : files) {
        WriteFile(dir_ / file.name, "x");
        SetModificationTime(dir_ / file.name, now - file.age);
    }
    auto handler = MakeHandler("app.log");
    std::vector<std::string> found;
    for (const auto& entry : handler->GetLogsAtLocation()) {
        found.push_back(entry.path);
    }
    std::vector<std::string> expected = {dir_ / "app-20191108.log", dir_ / "app-20191108-0001.log",
                                         dir_ / "app-.log", dir_ / "app.log"};
    EXPECT_EQ(found, expected);

    // Without an extension only the log itself belongs to it.
    WriteFile(dir_ / "plain", "x");
    WriteFile(dir_ / "plain-20191108", "x");
    // plain-20191108 has the dated form but is still not listed.
    auto bare = MakeHandler("plain");
    auto entries = bare->GetLogsAtLocation();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, dir_ / "plain");
}

TEST_F(LogRotationTest, BusyRotationLockIsWaitedForThenSkipped) {
    std::string path = dir_ / "app.log";
    auto handler = MakeHandler("app.log");
    handler->SetBuffering(false);
    handler->Write(MakeFileRecord(3, "first"));
    // Short lock-file wait and rotation deadline, so the test reaches the give-up path quickly.
    handler->SetLockFileWait(1);
    handler->SetRotationLockDeadline(2);
    {
        // Locks the very file the handler rotates under, from a stream of its own.
        HeldFileLock rotation(handler->GetLockFilePath());
        ASSERT_TRUE(rotation.IsLocked());
        // Asks for a rotation while the lock is held, so the handler waits, times out and skips
        // the copy.
        handler->SetMaxSize(50);
    }
    EXPECT_GE(Diagnostics().Count("Waiting for logfile directory lock..."), 1u);
    EXPECT_TRUE(Diagnostics().HasMessage("Timed out waiting for logfile directory lock... forging ahead..."));
    // Only the log and the lock file remain.
    EXPECT_EQ(ListDirectory(dir_.Path()).size(), 2u) << "no copy made";
    // Logging carries on after the skipped rotation.
    handler->Write(MakeFileRecord(3, "second"));
    auto lines = ReadLines(path);
    // At least one line, since banner and first record may precede the last one.
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(LineBody(lines.back()), "I [Foo.cpp:10] second");
}

TEST_F(LogRotationTest, WithoutLockFileLoggingGoesOnUnrotated) {
    // A directory where the lock file belongs makes its creation fail with EISDIR.
    ASSERT_EQ(mkdir((dir_ / ".app.lock").c_str(), 0700), 0);
    std::string path = MakeYesterdaysLog();
    auto handler = MakeHandler("app.log");
    handler->SetBuffering(false);
    // A 10-byte maximum and an earlier-day log would both ask for rotation; without a lock file
    // neither happens.
    handler->SetMaxSize(10);
    handler->Write(MakeFileRecord(3, "one"));
    handler->Write(MakeFileRecord(3, "two"));
    handler->Close();
    EXPECT_TRUE(Diagnostics().HasMessage("failed to create lockfile " + (dir_ / ".app.lock") +
                                         ", cannot rotate logs (" + GetSystemErrorText(EISDIR) + ")"));
    auto lines = ReadLines(path);
    // Old line, banner, one, two.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "old line");
    // Only the log and the blocking directory remain.
    EXPECT_EQ(ListDirectory(dir_.Path()).size(), 2u);
}

TEST_F(LogRotationTest, RotationOnAFullDiskLeavesNoCopyAndIsNotRetriedAtOnce) {
    // Every batch past the maximum size wants a rotation; on a full disk each copy fails. A failed
    // copy must not stay behind (it would use up one of the day's dated names), and the next
    // batches must not copy the whole log again straight away.
    testsupport::SmallFileSystem disk(256 * 1024);
    if (!disk.IsMounted()) {
        GTEST_SKIP() << disk.SkipReason();
    }
    const std::string path = disk / "app.log";
    std::string earlier;
    // Adds 100-byte lines until reaching 60 KiB (61440): 615 lines, 61500 bytes, just under the
    // 65536-byte maximum.
    while (earlier.size() < 60 * 1024) {
        earlier += std::string(99, 'e') + "\n";
    }
    WriteFile(path, earlier);
    auto handler = std::make_shared<FileLogHandler>(&GetLogger());
    handler->SetPath(path);
    handler->SetBuffering(false);
    handler->SetMaxSize(64 * 1024);
    // Opens the file while the disk still has room.
    handler->Write(MakeEmptyRecord());
    ASSERT_TRUE(disk.Fill());

    // 30 records of 5000 bytes, cycling through a to z. Each would take the log past the maximum.
    const int kBatches = 30;
    for (int i = 0; i < kBatches; ++i) {
        handler->Write(MakeFileRecord(3, std::string(5000, 'a' + i % 26)));
    }
    auto startsWith = [](const std::string& text, const std::string& prefix) {
        return text.compare(0, prefix.size(), prefix) == 0;
    };
    int attempts = 0;
    for (const std::string& message : Diagnostics().Messages()) {
        attempts += startsWith(message, "Rotating log into ") ? 1 : 0;
    }
    std::vector<std::string> copies;
    for (const std::string& name : ListDirectory(disk.Path())) {
        if (startsWith(name, "app-")) {
            copies.push_back(name);
        }
    }
    // Over all 30 batches only one copy was tried, and the failed copy left no file behind.
    EXPECT_EQ(1, attempts) << "of " << kBatches << " batches";
    EXPECT_EQ(std::vector<std::string>{}, copies);
    EXPECT_EQ(earlier, ReadFile(path).substr(0, earlier.size())) << "the log keeps its content";

    // With room again, the next try (here at once, the wait shortened) takes the day's first name.
    disk.Free();
    // A zero retry delay lets the next write retry the rotation straight away.
    handler->SetRotationRetryDelay(std::chrono::milliseconds(0));
    handler->Write(MakeFileRecord(3, "after"));
    const std::string first = disk / ("app-" + Date(std::time(nullptr)) + ".log");
    EXPECT_EQ(earlier, ReadFile(first).substr(0, earlier.size()));
    // The failed try did not use up the unnumbered name, so no -0001 exists.
    EXPECT_FALSE(IsFile(disk / ("app-" + Date(std::time(nullptr)) + "-0001.log")));
    auto lines = ReadLines(path);
    // After rotating, the log holds only the new record.
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("I [Foo.cpp:10] after", LineBody(lines[0]));
}
