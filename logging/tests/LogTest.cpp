/*
 * Tests the core logging path: formatting and record fields of the Log function, and the level
 * macros with their verbosity check. It also tests how compiler function signatures become
 * qualified names, plus the Logger's handler list, filter and reset, and the LogStream and QZCHECK
 * helpers. The death tests check that a fatal record aborts. Most tests install a
 * ProcessLogCapture whose recorder collects every delivered record. The Logger tests build a
 * logger of their own with false, so it starts without handlers. The death tests run in a forked
 * child and then read, from the parent, the log file the child wrote.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "FileLogHandler.h"
#include "Log.h"
#include "LoggingTestSupport.h"
#include "TestSupport.h"

using loggingtest::ProcessLogCapture;
using loggingtest::ReadFile;
using loggingtest::RecordingLogHandler;

namespace {

// A named class in an anonymous namespace, so the test can check the function name recorded for a
// macro call.
class MacroCaller {
public:
    int Call(int value) {
        QZLOG_WARNING("value %d", value);
        // The macro is on the line just above, so __LINE__ - 1 is the line it should record.
        return __LINE__ - 1;
    }
};

}  // namespace

TEST(Log, NullFormatLogsNothingEvenWhenFatal) {
    ProcessLogCapture capture;
    // Level 0 is fatal (the streamed death test aborts at level 0); with a null format even this
    // logs nothing and does not abort.
    Log(false, "", __FILE__, __LINE__, "f", 0, nullptr);
    Log(false, "", __FILE__, __LINE__, "f", 3, nullptr);
    EXPECT_TRUE(capture.Recorder().Entries().empty());
}

TEST(Log, MessageFormatting) {
    ProcessLogCapture capture;
    // The argument's % signs come through verbatim; the result is not formatted again.
    Log(false, "", __FILE__, __LINE__, "f", 3, "%s", "50%d off %s");
    Log(false, "", __FILE__, __LINE__, "f", 3, "%s!", "begins with %s");
    Log(false, "", __FILE__, __LINE__, "f", 3, "%d-%s", 7, "x");
    // Read through a volatile pointer, so the null reaches the call at run time; it is logged as
    // (null).
    const char* volatile none = nullptr;
    Log(false, "", __FILE__, __LINE__, "f", 3, "%s", none);
    // The C library refuses to convert this wide character in the default locale: the format
    // itself is logged instead of nothing.
    Log(false, "", __FILE__, __LINE__, "f", 3, "%ls", L"\x1234");
    std::vector<std::string> expected = {"50%d off %s", "begins with %s!", "7-x", "(null)", "%ls"};
    EXPECT_EQ(capture.Recorder().Messages(), expected);
}

TEST(Log, LongMessagesArriveWhole) {
    ProcessLogCapture capture;
    // Lengths on either side of 4096 and far beyond it; each must arrive unshortened.
    for (size_t length : {4095u, 4096u, 4097u, 100000u}) {
        std::string text(length, 'x');
        text.back() = 'y';
        Log(false, "", __FILE__, __LINE__, "f", 3, "%s%s", "", text.c_str());
        ASSERT_EQ(capture.Recorder().Entries().back().message, text) << length;
    }
}

TEST(Log, RecordFields) {
    ProcessLogCapture capture;
    Log(false, "", "file.cpp", 12, "A::b", 3, "m");
    // Null file and function are recorded as empty strings. An empty tag (entry 0) and a null tag
    // both come back as (null).
    Log(false, nullptr, nullptr, 13, nullptr, 3, "m");
    // true marks the record plain.
    Log(true, "TAG", "file.cpp", 14, "A::b", 3, "m");
    auto entries = capture.Recorder().Entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].tag, "(null)");
    EXPECT_EQ(entries[0].file, "file.cpp");
    EXPECT_EQ(entries[0].line, 12);
    EXPECT_EQ(entries[0].function, "A::b");
    EXPECT_FALSE(entries[0].plain);
    EXPECT_EQ(entries[1].tag, "(null)");
    EXPECT_EQ(entries[1].file, "");
    EXPECT_EQ(entries[1].function, "");
    EXPECT_EQ(entries[2].tag, "TAG");
    EXPECT_TRUE(entries[2].plain);
}

TEST(Log, ProblemFlagFollowsLevel) {
    ProcessLogCapture capture;
    const struct {
        int level;
        bool problem;
    } cases[] = {{-1, true}, {1, true}, {2, true}, {3, false}, {4, false}, {5, false}, {9, false}};
    for (const auto& c : cases) {
        Log(false, "", __FILE__, __LINE__, "f", c.level, "m");
        EXPECT_EQ(capture.Recorder().Entries().back().problem, c.problem) << c.level;
    }
}

TEST(Log, MacroPassesLocationAndTestsVerbosity) {
    ProcessLogCapture capture;
    int line = MacroCaller().Call(7);
    auto entries = capture.Recorder().Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "value 7");
    // A WARNING record is level 2.
    EXPECT_EQ(entries[0].level, 2);
    EXPECT_EQ(entries[0].line, line);
    // The recorded function is the qualified name, with the anonymous namespace written as
    // {anonymous}.
    EXPECT_EQ(entries[0].function, "{anonymous}::MacroCaller::Call");
    EXPECT_NE(entries[0].file.find("LogTest.cpp"), std::string::npos);

    int evaluated = 0;
    auto count = [&] { return ++evaluated; };
    // At the capture's verbosity, neither trace nor verbose evaluates its arguments.
    QZLOG_TRACE("%d", count());
    QZLOG_VERBOSE("%d", count());
    EXPECT_EQ(evaluated, 0);
    // At verbosity 5, trace is enabled and records at level 5.
    GetLogger().SetVerbosity(5);
    QZLOG_TRACE("%d", count());
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(capture.Recorder().Entries().back().level, 5);
}

// Return types, parameters, qualifiers and template clauses are dropped. A lambda maps to its
// enclosing function, both spellings of the anonymous namespace become {anonymous}, and operators
// keep their symbol.
TEST(Log, QualifiedFunctionNames) {
    const struct {
        const char* pretty;
        const char* name;
    } cases[] = {
        {"void TSYComms::ProcessMessages()", "TSYComms::ProcessMessages"},
        {"virtual bool qz::Pipe::Send(const std::string&, int) const", "qz::Pipe::Send"},
        {"TSYComms::TSYComms(TSYState&)", "TSYComms::TSYComms"},
        {"TSYComms::~TSYComms()", "TSYComms::~TSYComms"},
        {"int main(int, char**)", "main"},
        {"static std::vector<int> Registry::Find(int)", "Registry::Find"},
        {"std::function<void(int)> Maker::Make()", "Maker::Make"},
        {"void Holder<T>::Put(T) [with T = int]", "Holder<T>::Put"},
        {"std::map<int, char> Table::Get()", "Table::Get"},
        {"void {anonymous}::Helper()", "{anonymous}::Helper"},
        {"void (anonymous namespace)::Helper()", "{anonymous}::Helper"},
        {"const char* Name::Text() const", "Name::Text"},
        {"TSYComms::Run()::<lambda(int)>", "TSYComms::Run"},
        {"bool Point::operator<(const Point&) const", "Point::operator<"},
        {"void Functor::operator()(int)", "Functor::operator()"},
        {"Stream& Stream::operator<<(int)", "Stream::operator<<"},
        {"Holder::operator bool() const", "Holder::operator bool"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qzlog::QualifiedFunctionName(c.pretty), c.name) << c.pretty;
    }
    // A null signature gives an empty name, as an empty one does.
    EXPECT_EQ(qzlog::QualifiedFunctionName(nullptr), "");
}

TEST(Logger, FilterDecidesDelivery) {
    Logger logger(false);
    auto recorder = std::make_shared<RecordingLogHandler>(&logger);
    logger.AddHandler(recorder);
    LogRecord record;
    record.level = kLogLevelInfo;
    record.message = "one";
    logger.Deliver(record);
    // SetFilter returns the filter it replaced; none was set, so previous is empty.
    LogFilter previous = logger.SetFilter([](const LogRecord& r) { return r.message != "two"; });
    EXPECT_FALSE(previous);
    record.message = "two";
    logger.Deliver(record);
    record.message = "three";
    logger.Deliver(record);
    // Clearing the filter hands back the installed one, which still rejects two.
    LogFilter installed = logger.SetFilter(LogFilter());
    ASSERT_TRUE(installed);
    record.message = "two";
    EXPECT_FALSE(installed(record));
    std::vector<std::string> expected = {"one", "three"};
    EXPECT_EQ(recorder->Messages(), expected);
}

TEST(Logger, PlainOnlyHandlerGetsPlainRecordsOnly) {
    Logger logger(false);
    auto recorder = std::make_shared<RecordingLogHandler>(&logger);
    // A plain-only handler skips ordinary records, so only the record with plain set reaches it.
    recorder->SetPlainOnly(true);
    logger.AddHandler(recorder);
    LogRecord record;
    record.level = kLogLevelInfo;
    record.message = "ordinary";
    logger.Deliver(record);
    record.plain = true;
    record.message = "plain";
    logger.Deliver(record);
    EXPECT_EQ(recorder->Messages(), std::vector<std::string>{"plain"});
}

TEST(Logger, HandlerList) {
    Logger logger(false);
    // A null handler is refused.
    EXPECT_FALSE(logger.AddHandler(nullptr));
    // a and c share target 5.
    auto a = std::make_shared<RecordingLogHandler>(&logger, 5);
    auto b = std::make_shared<RecordingLogHandler>(&logger, 6);
    auto c = std::make_shared<RecordingLogHandler>(&logger, 5);
    EXPECT_TRUE(logger.AddHandler(a));
    EXPECT_TRUE(logger.AddHandler(b));
    EXPECT_TRUE(logger.AddHandler(c));
    // Adding b a second time is refused, so the list stays at three.
    EXPECT_FALSE(logger.AddHandler(b));
    EXPECT_EQ(logger.GetHandlers().size(), 3u);
    // With two handlers of target 5, FindHandler returns a, the one added first.
    EXPECT_EQ(logger.FindHandler(5), a);
    EXPECT_EQ(logger.FindHandler(7), nullptr);

    EXPECT_TRUE(logger.RemoveHandler(a.get()));
    EXPECT_FALSE(logger.RemoveHandler(a.get()));
    EXPECT_FALSE(logger.RemoveHandler(nullptr));
    Logger::HandlerList expected = {b, c};
    EXPECT_EQ(logger.GetHandlers(), expected);
    // With a removed, c is the first handler of target 5.
    EXPECT_EQ(logger.FindHandler(5), c);
    // A handler of the file target that is not a file handler.
    EXPECT_EQ(logger.GetFileHandler(5), nullptr);
}

TEST(Logger, ResetRestoresConstructedState) {
    Logger logger(true);
    // SetVerbosity returns the previous level, 3 after construction.
    EXPECT_EQ(logger.SetVerbosity(5), 3);
    ASSERT_NE(logger.GetFileHandler(), nullptr);
    logger.SetFilter([](const LogRecord&) { return false; });
    // Three handlers here; after Reset(true) only the two of targets 0 and 1 remain.
    ASSERT_EQ(logger.GetHandlers().size(), 3u);

    // A weak_ptr holds no reference, so expiry after Reset shows the logger released the file
    // handler.
    std::weak_ptr<LogHandler> file = logger.FindHandler(LogHandler::kTargetFile);
    logger.Reset(true);
    EXPECT_TRUE(file.expired());
    EXPECT_EQ(logger.GetVerbosity(), 3);
    EXPECT_FALSE(logger.GetFilter());
    auto handlers = logger.GetHandlers();
    ASSERT_EQ(handlers.size(), 2u);
    EXPECT_EQ(handlers[0]->GetTarget(), 0);
    EXPECT_EQ(handlers[1]->GetTarget(), 1);

    logger.Reset(false);
    EXPECT_TRUE(logger.GetHandlers().empty());
}

// A handler removed and released by one thread while another is still writing through its
// snapshot stays alive until that write ends.
TEST(Logger, RemovedHandlerOutlivesWriteInProgress) {
    // Guarded by the mutex, these flags step the two threads through entering Write, release, and
    // destruction.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
        bool destroyed = false;
        bool aliveAtWriteEnd = false;
    } shared;
    class SlowHandler : public LogHandler {
    public:
        // Target 9 and no logger.
        explicit SlowHandler(Shared& shared) : LogHandler(nullptr, 9), shared_(shared) {}
        ~SlowHandler() override {
            std::lock_guard<std::mutex> lock(shared_.mutex);
            shared_.destroyed = true;
        }
        void Write(const LogRecord&) override {
            std::unique_lock<std::mutex> lock(shared_.mutex);
            shared_.entered = true;
            shared_.changed.notify_all();
            // Blocks inside Write until the main thread has removed the handler and set released.
            shared_.changed.wait(lock, [this] { return shared_.released; });
            shared_.aliveAtWriteEnd = !shared_.destroyed;
        }

    private:
        Shared& shared_;
    };

    Logger logger(false);
    auto handler = std::make_shared<SlowHandler>(shared);
    // After the move, the test keeps only a raw pointer; the shared_ptr is held by the logger
    // alone.
    const LogHandler* raw = handler.get();
    logger.AddHandler(std::move(handler));
    std::thread writer([&] {
        LogRecord record;
        record.level = kLogLevelInfo;
        record.message = "slow";
        logger.Deliver(record);
    });
    {
        std::unique_lock<std::mutex> lock(shared.mutex);
        // Waits up to 10 seconds for the writer thread to be inside Write.
        ASSERT_TRUE(shared.changed.wait_for(lock, std::chrono::seconds(10), [&] { return shared.entered; }));
    }
    EXPECT_TRUE(logger.RemoveHandler(raw));
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        // The delivery still in progress keeps the handler alive after removal.
        EXPECT_FALSE(shared.destroyed);
        shared.released = true;
        shared.changed.notify_all();
    }
    writer.join();
    // Destruction came only after Write returned, when the delivery dropped its reference.
    EXPECT_TRUE(shared.aliveAtWriteEnd);
    EXPECT_TRUE(shared.destroyed);
}

TEST(LogStream, LogsOneVerbatimRecordWhenDestroyed) {
    ProcessLogCapture capture;
    { LogStream(false, "", __FILE__, __LINE__, "f", 3); }
    {
        LogStream stream(true, "", __FILE__, __LINE__, "f", 2);
        stream << "100% " << 42 << " %d";
        // Only the first stream's record so far; this one is logged when the stream is destroyed.
        EXPECT_TRUE(capture.Recorder().Entries().size() == 1u);
    }
    auto entries = capture.Recorder().Entries();
    ASSERT_EQ(entries.size(), 2u);
    // A stream with nothing written still logs an empty record.
    EXPECT_EQ(entries[0].message, "");
    EXPECT_EQ(entries[0].level, 3);
    // The % signs are kept, so streamed text is never treated as a format.
    EXPECT_EQ(entries[1].message, "100% 42 %d");
    EXPECT_TRUE(entries[1].plain);
    EXPECT_EQ(entries[1].level, 2);
}

TEST(LogCheck, HoldingConditionLogsNothing) {
    ProcessLogCapture capture;
    int size = 3;
    // After a holding check, the streamed text is neither evaluated into a record nor logged.
    QZCHECK(size == 3) << "never shown";
    EXPECT_TRUE(capture.Recorder().Entries().empty());
}

class LogDeathTest : public ::testing::Test {
protected:
    // "fast": the child is a fork and writes the file the parent made for it.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
    // Fresh per test; the parent reads the child's file from here after the death.
    testsupport::TempDir dir_;
};

TEST_F(LogDeathTest, FatalRecordAbortsAfterWritingOutTheFile) {
    std::string path = dir_ / "fatal.log";
    EXPECT_DEATH(
        {
            auto file = GetLogger().GetFileHandler();
            file->SetPath(path);
            file->SetFlushInterval(3600 * 1000);
            QZLOG_INFO("kept in the buffer");
            QZLOG_FATAL("the end %d", 1);
        },
        "F \\[LogTest.cpp:[0-9]+\\] the end 1");
    // The child aborted, yet the file holds the info record. An hour-long flush interval would
    // otherwise have kept it buffered, so the file was written out before the abort.
    std::string text = ReadFile(path);
    EXPECT_NE(text.find("I [LogTest.cpp:"), std::string::npos) << text;
    EXPECT_NE(text.find("] kept in the buffer\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] the end 1\n"), std::string::npos) << text;
}

TEST_F(LogDeathTest, FatalRecordAbortsEvenWhenFiltered) {
    std::string path = dir_ / "filtered.log";
    EXPECT_DEATH(
        {
            auto file = GetLogger().GetFileHandler();
            file->SetPath(path);
            file->SetFlushInterval(3600 * 1000);
            QZLOG_INFO("kept in the buffer");
            GetLogger().SetFilter([](const LogRecord&) { return false; });
            QZLOG_FATAL("filtered out");
        },
        "");
    // The buffered info record reached the file but the filtered fatal record did not, and the
    // child still aborted.
    std::string text = ReadFile(path);
    EXPECT_NE(text.find("] kept in the buffer\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("filtered out"), std::string::npos) << text;
}

TEST_F(LogDeathTest, FailedCheckAborts) {
    int size = 0;
    // The fatal line holds the CHECK FAILED banner, the condition's text and the streamed values.
    EXPECT_DEATH(QZCHECK(size > 0) << "size " << size,
                 "F \\[LogTest.cpp:[0-9]+\\] \\*\\*\\*\\* CHECK FAILED \\(aborting\\) \\*\\*\\*\\* size > 0 size 0");
}

TEST_F(LogDeathTest, StreamedFatalRecordAborts) {
    // A LogStream at level 0 aborts when destroyed, after logging its streamed text.
    EXPECT_DEATH({ LogStream(false, "", __FILE__, __LINE__, "f", 0) << "streamed"; }, "streamed");
}
