/*
 * Checks the console side of the logging library: how StdioLogHandler lays out a record for
 * standard output or standard error, with colour and without, how QZLOG_COLOR decides colour, how
 * a function name is shortened for the location, and how a Logger splits records between the two
 * streams. It also checks that a failed write silences only that handler, and which handler
 * CreateLogHandler makes for each target number. Most tests call FormatLine directly, so nothing
 * is written; only the routing and failure tests go through real streams.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "FileLogHandler.h"
#include "Log.h"
#include "LogHandlerFactory.h"
#include "LoggingTestSupport.h"
#include "StdioLogHandler.h"

using loggingtest::ScopedEnvironment;

namespace {

// Marks the record a problem when its level is 2 (warning) or a smaller number, negative ones
// included, which is what sends it to the standard error handler. The defaults give a
// class-qualified function, shown for non-errors, and a path whose file name is shown for errors.
LogRecord MakeRecord(int level, const char* message, const char* function = "TSYComms::ProcessMessages",
                     const char* file = "/src/tessary/TSYComms.cpp", int line = 42) {
    LogRecord record;
    record.level = level;
    record.problem = level <= kLogLevelWarning;
    record.file = file;
    record.function = function;
    record.line = line;
    record.message = message;
    return record;
}

// Expected at the start of a console line once the owner's verbosity is above info (3).
std::string Pid() { return std::to_string(getpid()); }

}  // namespace

TEST(StdioLogHandler, LineLayoutWithoutColour) {
    // Colour is forced off through the environment so the expected strings carry no escape codes,
    // whatever the test's streams are attached to.
    ScopedEnvironment noColour("QZLOG_COLOR", "0");
    Logger owner(false);
    // Targets 0 and 1 are standard output and standard error; both share one owner, so each
    // SetVerbosity in the loop below reaches both.
    StdioLogHandler out(&owner, 0);
    StdioLogHandler err(&owner, 1);

    LogRecord plainError = MakeRecord(1, "bad option");
    plainError.plain = true;
    LogRecord plainWarning = MakeRecord(2, "clamped");
    plainWarning.plain = true;
    LogRecord plainInfo = MakeRecord(3, "Logging to x");
    plainInfo.plain = true;
    LogRecord plainVerbose = MakeRecord(4, "rotating");
    plainVerbose.plain = true;
    LogRecord tagged = MakeRecord(3, "hello");
    tagged.tag = "TAG";
    LogRecord emptyLine7 = MakeRecord(3, "", "f", "", 7);
    LogRecord noFile = MakeRecord(1, "m", "A::b", nullptr);
    LogRecord nothing = MakeRecord(1, "m", nullptr, nullptr);

    // An empty expected line means that handler drops the record. The pid appears at verbosity 4
    // and 5 but not at 3. Levels 1 and 0 show file name and line, other levels the short function
    // name. An unknown level prints "?" and goes where its problem flag sends it: -1 to standard
    // error, 8 to standard output. Plain records drop the header; only levels below info get a
    // "error: " or "warning: " prefix.
    const struct {
        const char* what;
        LogRecord record;
        int verbosity;
        std::string stdoutLine;
        std::string stderrLine;
    } cases[] = {
        {"warning", MakeRecord(2, "slow"), 3, "", "W [TSYComms] slow\n"},
        {"warning verbose", MakeRecord(2, "slow"), 4, "", Pid() + " W [TSYComms] slow\n"},
        {"info", MakeRecord(3, "hi"), 3, "I [TSYComms] hi\n", ""},
        {"trace", MakeRecord(5, "hi"), 5, Pid() + " T [TSYComms] hi\n", ""},
        {"error", MakeRecord(1, "broken"), 3, "", "E [TSYComms.cpp:42] broken\n"},
        {"fatal", MakeRecord(0, "gone"), 3, "", "F [TSYComms.cpp:42] gone\n"},
        {"error empty file", MakeRecord(1, "m", "A::b", "", 9), 3, "", "E [:9] m\n"},
        {"error no file", noFile, 3, "", "E [A::b] m\n"},
        {"error no file no function", nothing, 3, "", "E [???] m\n"},
        {"negative level", MakeRecord(-1, "m"), 3, "", "? [TSYComms.cpp:42] m\n"},
        {"unknown level", MakeRecord(8, "m"), 3, "? [TSYComms] m\n", ""},
        {"plain error", plainError, 3, "", "error: bad option\n"},
        {"plain warning", plainWarning, 4, "", "warning: clamped\n"},
        {"plain info", plainInfo, 3, "Logging to x\n", ""},
        {"plain verbose", plainVerbose, 5, "rotating\n", ""},
        {"tag", tagged, 3, "TAG I [TSYComms] hello\n", ""},
        {"empty message with a line", emptyLine7, 3, "I [f] \n", ""},
        {"empty record", MakeRecord(3, "", "f", "", 0), 3, "", ""},
        {"empty record null file", MakeRecord(1, "", nullptr, nullptr, 0), 3, "", ""},
    };
    for (const auto& c : cases) {
        // FormatLine reads the owner's verbosity when it is called, so each case sets it first.
        owner.SetVerbosity(c.verbosity);
        EXPECT_EQ(out.FormatLine(c.record), c.stdoutLine) << c.what;
        EXPECT_EQ(err.FormatLine(c.record), c.stderrLine) << c.what;
    }
}

TEST(StdioLogHandler, LineLayoutWithColour) {
    // Each line is header colour around letter and location, a reset, then the level colour around
    // message and newline, and a final reset; info's level colour is the bare reset, so "hi"
    // follows two resets.
    ScopedEnvironment colour("QZLOG_COLOR", "1");
    Logger owner(false);
    StdioLogHandler out(&owner, 0);
    StdioLogHandler err(&owner, 1);
    const std::string esc = "\x1b[";
    EXPECT_EQ(out.FormatLine(MakeRecord(3, "hi")), esc + "35mI [TSYComms] " + esc + "m" + esc + "mhi\n" + esc + "m");
    EXPECT_EQ(out.FormatLine(MakeRecord(4, "v")), esc + "35mV [TSYComms] " + esc + "m" + esc + "1;34mv\n" + esc + "m");
    EXPECT_EQ(out.FormatLine(MakeRecord(5, "t")), esc + "35mT [TSYComms] " + esc + "m" + esc + "1;30mt\n" + esc + "m");
    EXPECT_EQ(err.FormatLine(MakeRecord(2, "w")), esc + "35mW [TSYComms] " + esc + "m" + esc + "1;33mw\n" + esc + "m");
    EXPECT_EQ(err.FormatLine(MakeRecord(1, "e")),
              esc + "35mE [TSYComms.cpp:42] " + esc + "m" + esc + "1;31me\n" + esc + "m");
    LogRecord plain = MakeRecord(1, "bad");
    plain.plain = true;
    // A plain record gets only the level colour, with no header colour.
    EXPECT_EQ(err.FormatLine(plain), esc + "1;31merror: bad\n" + esc + "m");
}

// With the variable unset, colour follows whether standard output is a terminal, and
// ApplyLogColorEnvironment returns false and leaves the setting alone. A set value always decides:
// only the four lowercase words switch colour off, and the match is case-sensitive, so OFF turns
// it on.
TEST(StdioLogHandler, ColourEnvironment) {
    const bool stdoutIsTerminal = isatty(fileno(stdout)) != 0;
    const struct {
        const char* value;
        bool colour;
        bool decided;
    } cases[] = {
        {nullptr, stdoutIsTerminal, false},
        {"0", false, true},
        {"off", false, true},
        {"no", false, true},
        {"false", false, true},
        {"OFF", true, true},
        {"1", true, true},
        {"", true, true},
        {"yes", true, true},
    };
    for (const auto& c : cases) {
        ScopedEnvironment environment("QZLOG_COLOR", c.value);
        // A null owner is enough, since only the colour chosen by the constructor is read.
        StdioLogHandler handler(nullptr, 0);
        EXPECT_EQ(handler.GetColor(), c.colour) << (c.value ? c.value : "(unset)");
        auto recorder = loggingtest::RecordingLogHandler();
        // The recorder starts with the opposite setting, so the checks below can tell whether the
        // call changed it.
        recorder.SetColor(!c.colour);
        EXPECT_EQ(ApplyLogColorEnvironment(recorder), c.decided) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(recorder.GetColor(), c.decided ? c.colour : !c.colour) << (c.value ? c.value : "(unset)");
    }
}

// The last qualifier before the method is kept, cut to 16 characters, so
// "TSYSparseDeviceCommandHandler" becomes "TSYSparseDeviceC". The expectations show unqualified
// TestBody, my_lambda_body and operator() giving the file name cut to 16 plus ":" and the line,
// just the line without a file, and nothing for an empty name.
TEST(StdioLogHandler, ShortFunctionNames) {
    const struct {
        const char* function;
        const char* file;
        const char* expected;
    } cases[] = {
        {"TSYComms::ProcessMessages", "/a/x.cpp", "TSYComms"},
        {"TSYSparseDeviceCommandHandler::OnRegisterSparseDevice", "/a/x.cpp", "TSYSparseDeviceC"},
        {"qz::Pipe::Send", "/a/x.cpp", "Pipe"},
        {"::Send", "/a/x.cpp", "Send"},
        {"TSYComms::Run::<lambda_1>::operator ()", "/a/x.cpp", "<lambda_1>"},
        {"main", "/a/x.cpp", "main"},
        {"AFunctionNameLongerThanSixteen", "/a/x.cpp", "AFunctionNameLon"},
        {"TestBody", "/a/SomeVeryLongFileNameTest.cpp", "SomeVeryLongFile:12"},
        {"TestBody", nullptr, "12"},
        {"my_lambda_body", "/a/x.cpp", "x.cpp:12"},
        {"operator()", "/a/x.cpp", "x.cpp:12"},
        {"", "/a/x.cpp", ""},
    };
    for (const auto& c : cases) {
        LogRecord record = MakeRecord(3, "m", c.function, c.file, 12);
        EXPECT_EQ(LogHandler::ShortFunctionName(record, 16), c.expected) << c.function;
    }
}

// Both handlers write to the real standard streams; each takes only its own records.
TEST(StdioLogHandler, ProblemsGoToStandardErrorOthersToStandardOutput) {
    ScopedEnvironment noColour("QZLOG_COLOR", "0");
    // The test expects Logger(true) to carry handlers for both standard streams; both streams are
    // captured before any delivery.
    Logger logger(true);
    LogRecord warning = MakeRecord(2, "to stderr");
    LogRecord info = MakeRecord(3, "to stdout");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    logger.Deliver(warning);
    logger.Deliver(info);
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "W [TSYComms] to stderr\n");
    EXPECT_EQ(out, "I [TSYComms] to stdout\n");
}

// Standard output on a full device: the first failed write silences that handler for good, and
// the logger still delivers to the others.
TEST(StdioLogHandler, FailedWriteSilencesHandler) {
    // EXPECT_EXIT runs the block in a child process, so pointing its standard output at /dev/full,
    // where every write fails, leaves the test's own stream alone. Exit code 2 marks a failed
    // setup, 1 a failed check.
    EXPECT_EXIT(
        {
            int full = open("/dev/full", O_WRONLY);
            if (full < 0 || dup2(full, STDOUT_FILENO) < 0) {
                _exit(2);
            }
            ScopedEnvironment noColour("QZLOG_COLOR", "0");
            Logger logger(true);
            auto recorder = std::make_shared<loggingtest::RecordingLogHandler>(&logger);
            logger.AddHandler(recorder);
            auto out = std::static_pointer_cast<StdioLogHandler>(logger.FindHandler(0));
            logger.Deliver(MakeRecord(3, "lost"));
            bool silenced = out->GetStream() == nullptr;
            logger.Deliver(MakeRecord(3, "after"));
            logger.Deliver(MakeRecord(2, "still shown"));
            _exit(silenced && recorder->Messages().size() == 3 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "W \\[TSYComms\\] still shown");
}

// Target 0 gives standard output, 1 standard error, 2 a file handler at the default path with
// colour off and the given owner; an unknown number gives null and a message on standard error.
TEST(CreateLogHandler, MakesTheHandlerOfEachTarget) {
    Logger owner(false);
    EXPECT_NE(std::dynamic_pointer_cast<StdioLogHandler>(CreateLogHandler(&owner, 0)), nullptr);
    auto err = CreateLogHandler(&owner, 1);
    ASSERT_NE(std::dynamic_pointer_cast<StdioLogHandler>(err), nullptr);
    EXPECT_EQ(std::static_pointer_cast<StdioLogHandler>(err)->GetStream(), stderr);
    auto file = std::dynamic_pointer_cast<FileLogHandler>(CreateLogHandler(&owner, 2));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetPath(), GetDefaultLogFilePath());
    EXPECT_FALSE(file->GetColor());
    EXPECT_EQ(file->GetOwner(), &owner);

    testing::internal::CaptureStderr();
    EXPECT_EQ(CreateLogHandler(&owner, 7), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown log target 7\n");
}
