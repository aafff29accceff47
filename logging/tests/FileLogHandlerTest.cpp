/*
 * Checks FileLogHandler: the layout of a file line (a local-time stamp with executable and thread
 * name, then letter, location and message), the banner written on each open, and the "Logging to"
 * announcement that goes only through the library's diagnostics and only for a new file. Further
 * tests cover the collapsing of repeated records, batching by interval and by buffer size, the
 * splitting of a path, fallback when a file can't be opened, writing through a held lock, and
 * lines kept whole under several threads and processes. Each test builds its handler through
 * FileLogFixture, under dir_, and reads the file back after a flush or Close.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <regex>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FileLogTestSupport.h"
#include "SystemInfo.h"
#include "ThreadName.h"

using namespace loggingtest;

class FileLogHandlerTest : public ::testing::Test, public FileLogFixture {};

TEST_F(FileLogHandlerTest, LinesCarryStampLetterLocationAndMessage) {
    auto handler = MakeHandler("app.log");
    LogRecord plain = MakeFileRecord(3, "plain info");
    plain.plain = true;
    LogRecord tagged = MakeFileRecord(1, "tagged");
    tagged.tag = "TAG";
    LogRecord noFile = MakeFileRecord(1, "no file", nullptr, 3, "Foo::Bar");
    LogRecord nothing = MakeFileRecord(0, "nothing", nullptr, 3, nullptr);

    handler->Write(MakeFileRecord(2, "a warning"));
    handler->Write(plain);
    handler->Write(tagged);
    handler->Write(noFile);
    handler->Write(nothing);
    // A record written from a thread named writer must carry that name after the executable name
    // in its stamp.
    std::thread([&] {
        SetCurrentThreadName("writer");
        handler->Write(MakeFileRecord(4, "from a named thread"));
    }).join();
    handler->Close();

    auto lines = ReadLines(dir_ / "app.log");
    // The banner, then the six records.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_TRUE(std::regex_match(lines[0], BannerLine())) << lines[0];
    const char* bodies[] = {"W \\[Foo\\.cpp:10\\] a warning", "I \\[Foo\\.cpp:10\\] plain info",
                            "TAGE \\[Foo\\.cpp:10\\] tagged", "E \\[Foo::Bar\\] no file", "F \\[\\?\\?\\?\\] nothing"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_TRUE(std::regex_match(lines[i + 1], StampedLine(bodies[i]))) << lines[i + 1];
    }
    EXPECT_NE(lines[1].find("~" + GetCurrentThreadName() + "> "), std::string::npos) << lines[1];
    EXPECT_NE(lines[6].find("<" + GetExecutableName() + "~writer> V [Foo.cpp:10] from a named thread"),
              std::string::npos)
        << lines[6];

    // A new file is announced on the console, never in the file itself.
    auto entries = Diagnostics().Entries();
    // The announcement is a single plain diagnostic at info level (3).
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "Logging to " + (dir_ / "app.log"));
    EXPECT_TRUE(entries[0].plain);
    EXPECT_EQ(entries[0].level, 3);
}

// The stamp is HHMMSS.mmm in local time; record.time counts 100 ns units, ten million per second,
// from the epoch of std::time.
TEST_F(FileLogHandlerTest, StampShowsLocalTimeWithMilliseconds) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    local.tm_hour = 14;
    local.tm_min = 25;
    local.tm_sec = 1;
    int64_t seconds = std::mktime(&local);
    LogRecord record = MakeFileRecord(2, "timed");
    // 7 * 10000 units is 7 ms and 9999 units another 0.9999 ms; the stamp still reads .007, so the
    // fraction is cut, not rounded.
    record.time = seconds * 10000000 + 7 * 10000 + 9999;

    auto handler = MakeHandler("time.log");
    handler->Write(record);
    // With colour on, the stamp gets a code of its own, then the header colour around letter and
    // location, then the warning colour around the message and a reset.
    handler->SetColor(true);
    record.message = "coloured";
    handler->Write(record);
    handler->Close();
    auto lines = ReadLines(dir_ / "time.log");
    ASSERT_EQ(lines.size(), 3u);
    std::string stamp = "142501.007 <" + GetExecutableName() + "~" + GetCurrentThreadName() + "> ";
    EXPECT_EQ(lines[1], stamp + "W [Foo.cpp:10] timed");
    EXPECT_EQ(lines[2], "\x1b[2m" + stamp + "\x1b[35mW [Foo.cpp:10] \x1b[1;33mcoloured\x1b[m");
}

TEST_F(FileLogHandlerTest, BannerOnEveryOpenAnnouncementOnlyForNewFile) {
    // An existing file is appended to: its earlier line stays, the banner follows, and nothing is
    // announced because the file isn't new.
    WriteFile(dir_ / "old.log", "earlier line\n");
    auto handler = MakeHandler("old.log");
    handler->Write(MakeEmptyRecord());
    handler->Close();
    auto lines = ReadLines(dir_ / "old.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_TRUE(std::regex_match(lines[1], BannerLine())) << lines[1];
    EXPECT_TRUE(Diagnostics().Entries().empty());

    // The empty record of a fresh file writes the banner alone.
    auto fresh = MakeHandler("fresh.log");
    // The start-up empty record opens the file, and the banner can be read without a Close.
    fresh->Write(MakeEmptyRecord());
    lines = ReadLines(dir_ / "fresh.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], BannerLine())) << lines[0];
    EXPECT_TRUE(Diagnostics().HasMessage("Logging to " + (dir_ / "fresh.log")));
}

// With buffering on, a record equal to the one before is held and counted; the count goes out as
// "(repeated N times)", N being the copies after the first, when a different record arrives or at
// Close. So A A A B gives 2, A A B gives 1 in the singular, and in A A B B the B that ends the
// summary is not compared with, so the second B is written in full. Another file means another
// call site, and unbuffered writing never collapses.
TEST_F(FileLogHandlerTest, IdenticalRecordsCollapse) {
    struct Step {
        const char* message;
        const char* file;
    };
    const struct {
        const char* what;
        bool buffering;
        std::vector<Step> steps;
        std::vector<std::string> bodies;
    } cases[] = {
        {"three then another", true, {{"A", kFile}, {"A", kFile}, {"A", kFile}, {"B", kFile}},
         {"W [Foo.cpp:10] A", "W [Foo.cpp:10] A (repeated 2 times)", "W [Foo.cpp:10] B"}},
        {"two then another", true, {{"A", kFile}, {"A", kFile}, {"B", kFile}},
         {"W [Foo.cpp:10] A", "W [Foo.cpp:10] A (repeated 1 time)", "W [Foo.cpp:10] B"}},
        {"record after a summary is not remembered", true, {{"A", kFile}, {"A", kFile}, {"B", kFile}, {"B", kFile}},
         {"W [Foo.cpp:10] A", "W [Foo.cpp:10] A (repeated 1 time)", "W [Foo.cpp:10] B", "W [Foo.cpp:10] B"}},
        {"pending summary written at close", true, {{"A", kFile}, {"A", kFile}, {"A", kFile}},
         {"W [Foo.cpp:10] A", "W [Foo.cpp:10] A (repeated 2 times)"}},
        {"other call site", true, {{"A", kFile}, {"A", kOtherFile}},
         {"W [Foo.cpp:10] A", "W [Other.cpp:10] A"}},
        {"unbuffered", false, {{"A", kFile}, {"A", kFile}, {"A", kFile}},
         {"W [Foo.cpp:10] A", "W [Foo.cpp:10] A", "W [Foo.cpp:10] A"}},
    };
    int index = 0;
    for (const auto& c : cases) {
        std::string name = "repeat" + std::to_string(index++) + ".log";
        auto handler = MakeHandler(name);
        handler->SetBuffering(c.buffering);
        for (const Step& step : c.steps) {
            handler->Write(MakeFileRecord(2, step.message, step.file));
        }
        handler->Close();
        auto lines = ReadLines(dir_ / name);
        ASSERT_FALSE(lines.empty()) << c.what;
        std::vector<std::string> bodies;
        for (size_t i = 1; i < lines.size(); ++i) {
            bodies.push_back(LineBody(lines[i]));
        }
        EXPECT_EQ(bodies, c.bodies) << c.what;
    }
}

TEST_F(FileLogHandlerTest, LinesAreBatched) {
    auto handler = MakeHandler("batch.log");
    std::string path = dir_ / "batch.log";
    // The interval is in milliseconds, an hour here, so the next two records stay in the buffer.
    handler->SetFlushInterval(3600 * 1000);
    handler->Write(MakeFileRecord(3, "one"));
    handler->Write(MakeFileRecord(3, "two"));
    EXPECT_EQ(ReadLines(path).size(), 1u) << "only the banner before the interval has passed";

    // A record that arrives after the interval takes the whole batch, itself included, to the file.
    handler->SetFlushInterval(0);
    // With interval 0 this record flushes the two before it as well: banner plus three lines.
    handler->Write(MakeFileRecord(3, "three"));
    EXPECT_EQ(ReadLines(path).size(), 4u);

    // A full buffer goes out whatever the interval.
    handler->SetFlushInterval(3600 * 1000);
    // Each filler line holds about 90 characters of message besides the stamp, so about ten
    // records fill 1000 bytes; the loop writes until the file grows, with 100 records as a guard.
    // The growth is at least the limit and under 200 bytes more, so the flush comes with the
    // record that reaches the limit.
    handler->SetBufferLimit(1000);
    size_t before = ReadFile(path).size();
    size_t count = 0;
    while (ReadLines(path).size() == 4u && count < 100) {
        handler->Write(MakeFileRecord(3, "filler " + std::to_string(count++) + std::string(80, '.')));
    }
    EXPECT_EQ(ReadLines(path).size(), 4u + count);
    EXPECT_GE(ReadFile(path).size() - before, 1000u);
    EXPECT_LT(ReadFile(path).size() - before, 1200u);

    // Switching buffering off writes out what is buffered, then every line at once.
    handler->Write(MakeFileRecord(3, "buffered"));
    // Turning buffering off writes out the one record still buffered; after that each record
    // reaches the file as it is written.
    handler->SetBuffering(false);
    EXPECT_EQ(ReadLines(path).size(), 5u + count);
    handler->Write(MakeFileRecord(3, "direct"));
    EXPECT_EQ(ReadLines(path).size(), 6u + count);
}

// The directory keeps its trailing slash and is "./" when the path has none, and a leading "./" is
// dropped from the stored path. The extension starts at the last dot of the file name alone, so a
// dot in a directory is ignored and ".hidden" is all extension with an empty stem.
TEST_F(FileLogHandlerTest, SetPathSplitsDirectoryStemAndExtension) {
    const struct {
        const char* path;
        const char* directory;
        const char* stem;
        const char* extension;
        const char* stored;
    } cases[] = {
        {"app", "./", "app", "", "app"},
        {"./app.log", "./", "app", ".log", "app.log"},
        {"/var/log/app.log", "/var/log/", "app", ".log", "/var/log/app.log"},
        {"/var/log.d/app", "/var/log.d/", "app", "", "/var/log.d/app"},
        {"logs/a.b.txt", "logs/", "a.b", ".txt", "logs/a.b.txt"},
        {"/x/.hidden", "/x/", "", ".hidden", "/x/.hidden"},
    };
    // One handler for every case, so each SetPath must replace all parts from the case before.
    FileLogHandler handler(nullptr);
    for (const auto& c : cases) {
        handler.SetPath(c.path);
        EXPECT_EQ(handler.GetDirectory(), c.directory) << c.path;
        EXPECT_EQ(handler.GetStem(), c.stem) << c.path;
        EXPECT_EQ(handler.GetExtension(), c.extension) << c.path;
        EXPECT_EQ(handler.GetPath(), c.stored) << c.path;
    }
}

// The long interval keeps lines buffered; SetPath writes them, with the pending summary of the two
// "again" records, to the first file before switching: banner, first, again and summary make 4.
TEST_F(FileLogHandlerTest, NewPathKeepsBufferedLinesInTheOldFile) {
    auto handler = MakeHandler("first.log");
    handler->SetFlushInterval(3600 * 1000);
    handler->Write(MakeFileRecord(3, "for the first file"));
    handler->Write(MakeFileRecord(3, "again"));
    handler->Write(MakeFileRecord(3, "again"));
    handler->SetPath(dir_ / "second.log");
    handler->Write(MakeFileRecord(3, "for the second file"));
    handler->Close();
    auto first = ReadLines(dir_ / "first.log");
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(LineBody(first[1]), "I [Foo.cpp:10] for the first file");
    EXPECT_EQ(LineBody(first[3]), "I [Foo.cpp:10] again (repeated 1 time)");
    auto second = ReadLines(dir_ / "second.log");
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(LineBody(second[1]), "I [Foo.cpp:10] for the second file");
}

TEST_F(FileLogHandlerTest, UnopenablePathFallsBackToLogfileBesideIt) {
    // A directory under the log's name can't be opened as a file (EISDIR); the handler reports it
    // and falls back to "logfile" with the same extension in the same directory, which GetPath
    // then returns.
    ASSERT_EQ(mkdir((dir_ / "busy.log").c_str(), 0700), 0);
    auto handler = MakeHandler("busy.log");
    handler->Write(MakeFileRecord(3, "somewhere"));
    handler->Close();
    EXPECT_TRUE(Diagnostics().HasMessage("*** failed to open log stream: " + (dir_ / "busy.log") + " (" +
                                         GetSystemErrorText(EISDIR) + ")"));
    EXPECT_EQ(handler->GetPath(), dir_ / "logfile.log");
    auto lines = ReadLines(dir_ / "logfile.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(LineBody(lines[1]), "I [Foo.cpp:10] somewhere");
}

TEST_F(FileLogHandlerTest, MissingDirectoryDropsRecordsAndRetries) {
    // The path and its fallback both fail with ENOENT, so the path becomes empty and the record is
    // dropped.
    auto handler = MakeHandler("missing/app.txt");
    handler->Write(MakeFileRecord(3, "dropped"));
    std::string noEntry = " (" + GetSystemErrorText(ENOENT) + ")";
    EXPECT_TRUE(Diagnostics().HasMessage("*** failed to open log stream: " + (dir_ / "missing/app.txt") + noEntry));
    EXPECT_TRUE(Diagnostics().HasMessage("failed to open fallback " + (dir_ / "missing/logfile.txt") + noEntry));
    EXPECT_EQ(handler->GetPath(), "");

    // Once the directory exists, the next write opens again; only that record lands, under the
    // fallback name.
    ASSERT_EQ(mkdir((dir_ / "missing").c_str(), 0700), 0);
    handler->Write(MakeFileRecord(3, "kept"));
    handler->Close();
    auto lines = ReadLines(dir_ / "missing/logfile.txt");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(LineBody(lines[1]), "I [Foo.cpp:10] kept");
}

TEST_F(FileLogHandlerTest, LockedLogAtOpenFallsBack) {
    WriteFile(dir_ / "held.log", "");
    HeldFileLock held(dir_ / "held.log");
    ASSERT_TRUE(held.IsLocked());
    auto handler = MakeHandler("held.log");
    // With a lock wait of 0 the handler does not wait for the held lock: the open counts as
    // failed, with the EDEADLK text, and falls back.
    handler->SetFileLockWait(0);
    handler->Write(MakeFileRecord(3, "elsewhere"));
    EXPECT_TRUE(Diagnostics().HasMessage("*** failed to open log stream: " + (dir_ / "held.log") + " (" +
                                         GetSystemErrorText(EDEADLK) + ")"));
    EXPECT_EQ(handler->GetPath(), dir_ / "logfile.log");
}

TEST_F(FileLogHandlerTest, LockedLogAtWriteIsWrittenAnyway) {
    // The first record opens the file before any lock is taken, so the locked write meets an open
    // stream, not the open-time fallback; buffering is off so each write goes straight to the
    // file. The second lock is on the rotation lock file only in the busy pass and on an unrelated
    // path otherwise, so both passes hold two locks, and only the busy pass reports waiting for
    // rotation.
    for (bool rotationBusy : {false, true}) {
        std::string name = rotationBusy ? "busy-rotation.log" : "stuck.log";
        auto handler = MakeHandler(name);
        handler->SetBuffering(false);
        handler->SetFileLockWait(0);
        handler->SetLockFileWait(0);
        handler->Write(MakeFileRecord(3, "before"));
        {
            HeldFileLock log(dir_ / name);
            HeldFileLock rotation(rotationBusy ? handler->GetLockFilePath() : dir_ / "unrelated");
            ASSERT_TRUE(log.IsLocked() && rotation.IsLocked());
            handler->Write(MakeFileRecord(3, "while locked"));
        }
        auto lines = ReadLines(dir_ / name);
        ASSERT_EQ(lines.size(), 3u) << name;
        EXPECT_EQ(LineBody(lines[2]), "I [Foo.cpp:10] while locked");
        EXPECT_TRUE(Diagnostics().HasMessage("log stream " + (dir_ / name) + " is stuck, writing anyway")) << name;
        EXPECT_EQ(Diagnostics().HasMessage("waiting for log rotation on " + (dir_ / name)), rotationBusy) << name;
    }
}

// Lines of several threads and of two processes sharing one file arrive whole and complete.
TEST_F(FileLogHandlerTest, ConcurrentWritersKeepLinesWhole) {
    std::string path = dir_ / "shared.log";
    auto writeRecords = [&](FileLogHandler& handler, const std::string& who, int count) {
        for (int i = 0; i < count; ++i) {
            handler.Write(MakeFileRecord(3, who + " " + std::to_string(i) + " " + std::string(i % 50, '*')));
        }
    };
    // The fork comes before any thread starts. The child writes 400 records with a 300-byte buffer
    // limit, so a few records go per flush; the parent's three threads write 200 each with
    // interval 0, so each record is flushed as it comes.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FileLogHandler handler(nullptr);
        handler.SetPath(path);
        handler.SetBufferLimit(300);
        writeRecords(handler, "child", 400);
        handler.Close();
        _exit(0);
    }
    {
        // The block ends the parent's handler before the child is reaped and the file read.
        FileLogHandler handler(nullptr);
        handler.SetPath(path);
        handler.SetFlushInterval(0);
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&, t] { writeRecords(handler, "thread" + std::to_string(t), 200); });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Each record line must match whole and its "who i" pair appear only once, so no line is cut,
    // merged or doubled, and 1000 pairs show none was lost. Every other line is a banner or a
    // "started logging" line, two in all for the two handlers.
    std::regex line("[0-9]{6}\\.[0-9]{3} <[^>]+> I \\[Foo\\.cpp:10\\] ([a-z0-9]+ [0-9]+) \\**");
    std::set<std::string> seen;
    int banners = 0;
    for (const std::string& text : ReadLines(path)) {
        std::smatch match;
        if (std::regex_match(text, match, line)) {
            EXPECT_TRUE(seen.insert(match[1]).second) << text;
        } else {
            EXPECT_TRUE(std::regex_match(text, BannerLine()) || text.find("started logging") != std::string::npos)
                << text;
            ++banners;
        }
    }
    EXPECT_EQ(banners, 2);
    EXPECT_EQ(seen.size(), 400u + 3 * 200u);
}

// Records of one call site carry the same text pointers, so a loop logging the same message
// collapses through the process logger as well.
TEST_F(FileLogHandlerTest, RepeatsFromOneCallSiteCollapseThroughTheLogger) {
    // The warning inside the loop runs four times from one line: the first is written, the next
    // three collapse into "repeated 3 times"; the call after the loop is another call site, so it
    // flushes the summary and is written in full, giving banner plus three lines.
    auto handler = MakeHandler("macro.log");
    GetLogger().AddHandler(handler);
    for (int i = 0; i < 4; ++i) {
        QZLOG_WARNING("disk %s is slow", "sda");
    }
    QZLOG_WARNING("disk %s is slow", "sda");
    // The handler leaves the logger before Close so that no later record reaches it.
    GetLogger().RemoveHandler(handler.get());
    handler->Close();
    auto lines = ReadLines(dir_ / "macro.log");
    ASSERT_EQ(lines.size(), 4u);
    std::regex line("W \\[FileLogHandlerTest\\.cpp:([0-9]+)\\] disk sda is slow");
    std::regex summary("W \\[FileLogHandlerTest\\.cpp:([0-9]+)\\] disk sda is slow \\(repeated 3 times\\)");
    std::smatch first, repeated, other;
    std::string bodies[] = {LineBody(lines[1]), LineBody(lines[2]), LineBody(lines[3])};
    ASSERT_TRUE(std::regex_match(bodies[0], first, line)) << bodies[0];
    ASSERT_TRUE(std::regex_match(bodies[1], repeated, summary)) << bodies[1];
    ASSERT_TRUE(std::regex_match(bodies[2], other, line)) << bodies[2];
    EXPECT_EQ(first[1], repeated[1]);
    EXPECT_NE(first[1], other[1]) << "another call site, written in full";
}
