/*
 * Checks that the logging command-line options change a Logger's verbosity and its console and
 * file handlers, and that problems are reported as plain log records. It also checks that help is
 * printed and that a logger's settings can be turned back into arguments that reproduce them. Scan
 * drives HandleLoggingOption through getopt_long the way a program's own loop would, while
 * ParseLoggingOptions is run against the process logger. The fixture's ProcessLogCapture records
 * the process logger's output, so each case compares only the records it added itself.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "FileLogHandler.h"
#include "Log.h"
#include "LoggingOptions.h"
#include "LoggingTestSupport.h"
#include "PathUtils.h"

using namespace loggingtest;

namespace {

// A mutable argument vector as main receives it, with a program name in front.
class Arguments {
public:
    // texts_ starts with "prog" as argv[0], so the given words sit at argv[1] onward.
    explicit Arguments(const std::vector<std::string>& words) : texts_{"prog"} {
        texts_.insert(texts_.end(), words.begin(), words.end());
        for (std::string& text : texts_) {
            // getopt_long needs writable char* pointers and may reorder them. They are taken only
            // after texts_ has stopped growing, since growth could move the strings' buffers.
            pointers_.push_back(&text[0]);
        }
        // argv[argc] is null, as main receives it.
        pointers_.push_back(nullptr);
    }
    // Includes the program name, so {"-V4"} gives 2.
    int Count() const { return static_cast<int>(texts_.size()); }
    char** Vector() { return pointers_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
};

// The scanner loop of a program's own command line, applying the logging options to `logger`.
bool Scan(Logger& logger, const std::vector<std::string>& words, bool* helpRequested = nullptr) {
    Arguments arguments(words);
    std::vector<struct option> options = GetLoggingLongOptions();
    // getopt_long finds the end of the long option table by an all-zero entry.
    options.push_back({nullptr, 0, nullptr, 0});
    // With glibc, zero makes getopt_long start over, including any position inside a cluster such
    // as "-Vfc", so each Scan begins fresh.
    optind = 0;
    int code;
    while ((code = getopt_long(arguments.Count(), arguments.Vector(), kLoggingShortOptions, options.data(),
                               nullptr)) != -1) {
        // Codes that are not logging options, such as '?' for an unknown option, are skipped. The
        // first logging option that fails ends the scan, so later options never apply: "-V2 -Vx
        // -V5" leaves verbosity 2.
        if (IsLoggingOption(code) &&
            !HandleLoggingOption(code, optarg, arguments.Count(), arguments.Vector(), helpRequested, logger)) {
            return false;
        }
    }
    return true;
}

// Null when the logger has no handler for the file target.
std::shared_ptr<FileLogHandler> File(Logger& logger) {
    return std::dynamic_pointer_cast<FileLogHandler>(logger.FindHandler(LogHandler::kTargetFile));
}

bool ConsolePlainOnly(Logger& logger) {
    // Dereferences both handlers unchecked, so they must exist, as they do for the Logger(true)
    // used here.
    return logger.FindHandler(0)->IsPlainOnly() && logger.FindHandler(1)->IsPlainOnly();
}

bool ConsoleColour(Logger& logger) { return logger.FindHandler(0)->GetColor() && logger.FindHandler(1)->GetColor(); }

}  // namespace

class LoggingOptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Colour defaults follow the terminal; start from a known state.
        colour_ = std::make_unique<ScopedEnvironment>("QZLOG_COLOR", "0");
    }
    ProcessLogCapture capture_;
    std::unique_ptr<ScopedEnvironment> colour_;
};

TEST_F(LoggingOptionsTest, OptionsChangeTheLogger) {
    using Check = std::function<void(Logger&)>;
    const struct {
        std::vector<std::string> words;
        bool ok;
        int verbosity;
        std::string complaint;  // the one plain record expected, if any
        int complaintLevel;
        Check check;
        // Set before scanning, so a case can show that an option leaves the level alone or
        // replaces it.
        int initialVerbosity;
    } cases[] = {
        {{"-Vinfo-c+Ff"}, true, 3, "", 0,
         [](Logger& l) {
             // One cluster sets level 3, makes the console plain only and adds a coloured file on
             // the default path.
             EXPECT_TRUE(ConsolePlainOnly(l));
             ASSERT_NE(File(l), nullptr);
             EXPECT_EQ(File(l)->GetPath(), GetDefaultLogFilePath());
             EXPECT_TRUE(File(l)->GetColor());
         },
         1},
        {{"-Vve"}, true, 4, "", 0, nullptr, 3},
        {{"-V9"}, true, 5, "Log level clamped to 5 (trace) in -V9", 2, nullptr, 3},
        {{"--verbosity", "9"}, true, 5, "Log level clamped to 5 (trace) in 9", 2, nullptr, 3},
        {{"-Vfc"}, true, 3, "", 0,
         [](Logger& l) {
             // Adding the console back ("c") after the file keeps the console handlers from being
             // plain only.
             EXPECT_NE(File(l), nullptr);
             EXPECT_FALSE(ConsolePlainOnly(l));
         },
         3},
        {{"-Vinformation"}, false, 3, "Unexpected option at rmation in -Vinformation", 1, nullptr, 4},
        {{"-Vt"}, false, 4, "Unexpected option at t in -Vt", 1, nullptr, 4},
        {{"-V-"}, true, 3, "", 0,
         [](Logger& l) {
             // A lone '-' with nothing after it changes nothing and is not a complaint.
             EXPECT_EQ(File(l), nullptr);
             EXPECT_FALSE(ConsolePlainOnly(l));
         },
         3},
        {{"-V--c"}, false, 3, "Multiple '-' in -V at -c", 1, nullptr, 3},
        {{"-V-5"}, false, 4, "Using '-' with log level makes no sense in -V-5", 1, nullptr, 4},
        {{"-V-1"}, false, 4, "Using '-' with log level makes no sense in -V-1", 1, nullptr, 4},
        {{"-Vfa"}, true, 0, "", 0, [](Logger& l) { EXPECT_EQ(l.FindHandler(2), nullptr); }, 3},
        {{"-Vf", "app.log"}, true, 3, "", 0, [](Logger& l) { EXPECT_EQ(File(l)->GetPath(), "app.log"); }, 3},
        {{"-Vf", "--console"}, true, 3, "", 0,
         [](Logger& l) { EXPECT_EQ(File(l)->GetPath(), GetDefaultLogFilePath()); }, 3},
        {{"--logfile", "x.log"}, true, 3, "", 0, [](Logger& l) { EXPECT_EQ(File(l)->GetPath(), "x.log"); }, 3},
        {{"--logfile=y.log", "z.log"}, true, 3, "", 0, [](Logger& l) { EXPECT_EQ(File(l)->GetPath(), "y.log"); }, 3},
        {{"-Vf", "-V-f"}, true, 3, "", 0, [](Logger& l) { EXPECT_EQ(l.FindHandler(2), nullptr); }, 3},
        {{"--no-logfile"}, true, 3, "", 0, [](Logger& l) { EXPECT_EQ(l.FindHandler(2), nullptr); }, 3},
        {{"-V03"}, true, 3, "", 0, nullptr, 1},
        {{"-V", "trace"}, true, 5, "", 0, nullptr, 3},
        {{"--verbosity", "2"}, true, 2, "", 0, nullptr, 3},
        {{"--no-console"}, true, 3, "", 0, [](Logger& l) { EXPECT_TRUE(ConsolePlainOnly(l)); }, 3},
        {{"--no-console", "--console"}, true, 3, "", 0, [](Logger& l) { EXPECT_FALSE(ConsolePlainOnly(l)); }, 3},
        {{"-VC"}, true, 3, "", 0, [](Logger& l) { EXPECT_TRUE(ConsoleColour(l)); }, 3},
        {{"-VC", "--no-console-color"}, true, 3, "", 0, [](Logger& l) { EXPECT_FALSE(ConsoleColour(l)); }, 3},
        {{"-V-b"}, true, 3, "", 0, [](Logger& l) { EXPECT_FALSE(File(l)->GetBuffering()); }, 3},
        {{"-V-b", "--logfile-buffer"}, true, 3, "", 0, [](Logger& l) { EXPECT_TRUE(File(l)->GetBuffering()); }, 3},
        {{"--logfile-color"}, true, 3, "", 0, [](Logger& l) { EXPECT_TRUE(File(l)->GetColor()); }, 3},
        {{"-VF-F"}, true, 3, "", 0, [](Logger& l) { EXPECT_FALSE(File(l)->GetColor()); }, 3},
        {{"--logfile-maxsize", "0"}, false, 3, "Expected positive size, got 0 for --logfile-maxsize", 1,
         [](Logger& l) { EXPECT_EQ(l.FindHandler(2), nullptr); }, 3},
        {{"--logfile-maxsize=-5"}, false, 3, "Expected positive size, got -5 for --logfile-maxsize", 1, nullptr, 3},
        {{"--logfile-maxsize", "abc"}, false, 3, "Expected integral size, got abc for --logfile-maxsize", 1, nullptr,
         3},
        {{"--logfile-maxsize", "12ab"}, true, 3, "", 0, [](Logger& l) { EXPECT_EQ(File(l)->GetMaxSize(), 12u); }, 3},
        {{"input.txt", "-V4", "other"}, true, 4, "", 0, [](Logger& l) { EXPECT_EQ(l.FindHandler(2), nullptr); }, 3},
        {{"-V2", "-Vx", "-V5"}, false, 2, "Unexpected option at x in -Vx", 1, nullptr, 3},
    };
    // Each case scans into its own Logger(true), yet its complaints are read from the process
    // logger's recorder.
    for (const auto& c : cases) {
        std::string what = ::testing::PrintToString(c.words);
        Logger logger(true);
        logger.SetVerbosity(c.initialVerbosity);
        // The recorder keeps records from earlier cases, so only entries past this count belong to
        // this case.
        size_t before = capture_.Recorder().Entries().size();
        EXPECT_EQ(Scan(logger, c.words), c.ok) << what;
        EXPECT_EQ(logger.GetVerbosity(), c.verbosity) << what;
        auto entries = capture_.Recorder().Entries();
        entries.erase(entries.begin(), entries.begin() + before);
        if (c.complaint.empty()) {
            EXPECT_TRUE(entries.empty()) << what << ": " << (entries.empty() ? "" : entries[0].message);
        } else {
            // ASSERT keeps entries[0] from being read when it is absent; a failure here ends the
            // whole test, skipping the remaining cases.
            ASSERT_EQ(entries.size(), 1u) << what;
            EXPECT_EQ(entries[0].message, c.complaint) << what;
            EXPECT_EQ(entries[0].level, c.complaintLevel) << what;
            // Complaints are expected as plain records.
            EXPECT_TRUE(entries[0].plain) << what;
        }
        if (c.check) {
            // Labels any failure inside the check with the words of its case.
            SCOPED_TRACE(what);
            c.check(logger);
        }
    }
}

TEST_F(LoggingOptionsTest, HelpIsPrintedAndReported) {
    Logger logger(true);
    bool help = false;
    testing::internal::CaptureStdout();
    // "-Vh" prints help to stdout and sets the flag, yet the scan still succeeds.
    EXPECT_TRUE(Scan(logger, {"-Vh"}, &help));
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(help);
    EXPECT_EQ(printed, GetLoggingHelpText());
    // rfind with position 0 tests that the text starts with this prefix.
    EXPECT_EQ(printed.rfind("Verbosity/logging help:\n\nVirtual device projects", 0), 0u);
    const std::string end = "   '--verbosity 3 --no-console --logfile --logfile-color' is equivalent\n\n";
    EXPECT_EQ(printed.substr(printed.size() - end.size()), end);
}

TEST_F(LoggingOptionsTest, UnknownCodeIsReportedButAccepted) {
    Logger logger(true);
    Arguments arguments({"--other"});
    optind = 2;
    // optind 2 makes argv[1], "--other", the argument just handled, which the message names. The
    // unknown code still returns true.
    EXPECT_TRUE(HandleLoggingOption(99, nullptr, arguments.Count(), arguments.Vector(), nullptr, logger));
    EXPECT_EQ(capture_.Recorder().Messages(), std::vector<std::string>{"Unhandled argument value 99 for --other"});
}

TEST_F(LoggingOptionsTest, ParseLoggingOptionsAppliesToTheProcessLogger) {
    Arguments accepted({"--bogus", "-V4", "file.txt"});
    testing::internal::CaptureStderr();
    // The unknown "--bogus" is accepted, while getopt_long itself complains on stderr; the "huh?"
    // line shows code 63, which is '?'.
    EXPECT_TRUE(ParseLoggingOptions(accepted.Count(), accepted.Vector()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("--bogus"), std::string::npos) << err;
    EXPECT_NE(err.find("huh?  63"), std::string::npos) << err;
    EXPECT_EQ(GetLogger().GetVerbosity(), 4);

    Arguments rejected({"-V2", "-V-5", "-V5"});
    // Scanning stops at "-V-5", so the verbosity stays at 2 and "-V5" is never applied.
    EXPECT_FALSE(ParseLoggingOptions(rejected.Count(), rejected.Vector()));
    EXPECT_EQ(GetLogger().GetVerbosity(), 2);
}

TEST_F(LoggingOptionsTest, PosixlyCorrectStopsAtTheFirstOperand) {
    for (bool posix : {false, true}) {
        // A null value unsets the variable for the round without POSIXLY_CORRECT.
        ScopedEnvironment environment("POSIXLY_CORRECT", posix ? "1" : nullptr);
        // The process logger keeps its level across rounds, so each round resets it.
        GetLogger().SetVerbosity(3);
        Arguments arguments({"file.txt", "-V5"});
        EXPECT_TRUE(ParseLoggingOptions(arguments.Count(), arguments.Vector()));
        // With POSIXLY_CORRECT, getopt_long stops at "file.txt" and never sees "-V5".
        EXPECT_EQ(GetLogger().GetVerbosity(), posix ? 3 : 5) << posix;
    }
}

TEST_F(LoggingOptionsTest, LoggingArgumentsReproduceTheSettings) {
    using Setup = std::function<void(Logger&)>;
    // The default console colour is read rather than assumed, so the flipped case asks for the
    // opposite of whatever it is.
    bool defaultColour = Logger(true).FindHandler(0)->GetColor();
    const struct {
        const char* what;
        Setup setup;
        std::vector<std::string> words;
        bool reproducible;
    } cases[] = {
        {"default", [](Logger&) {}, {}, true},
        {"console plain only",
         [](Logger& l) {
             l.FindHandler(0)->SetPlainOnly(true);
             l.FindHandler(1)->SetPlainOnly(true);
         },
         {},
         true},
        {"file on default path", [](Logger& l) { l.GetFileHandler(); }, {"-Vf"}, true},
        {"verbose, other file, unbuffered",
         [](Logger& l) {
             l.SetVerbosity(4);
             l.GetFileHandler()->SetPath("other.log");
             l.GetFileHandler()->SetBuffering(false);
         },
         {"-V4", "-Vf", GetAbsolutePath("other.log"), "-V-b"},
         true},
        {"coloured file with a maximum",
         [](Logger& l) {
             l.SetVerbosity(0);
             l.GetFileHandler()->SetColor(true);
             l.GetFileHandler()->SetMaxSize(1000);
         },
         {"-V0", "-VfF", "--logfile-maxsize", "1000"},
         true},
        {"console colour flipped",
         [defaultColour](Logger& l) {
             l.FindHandler(0)->SetColor(!defaultColour);
             l.FindHandler(1)->SetColor(!defaultColour);
         },
         {defaultColour ? "-V-C" : "-VC"},
         true},
        {"no console", [](Logger& l) { l.Reset(false); }, {"-V-c"}, false},
    };
    for (const auto& c : cases) {
        Logger logger(true);
        c.setup(logger);
        // A default logger gives no words at all.
        std::vector<std::string> words = GetLoggingArguments(logger);
        EXPECT_EQ(words, c.words) << c.what;
        if (c.reproducible) {
            Logger fresh(true);
            // Feeding the words to a fresh logger must give the same words back, closing the round
            // trip.
            EXPECT_TRUE(Scan(fresh, words)) << c.what;
            EXPECT_EQ(GetLoggingArguments(fresh), words) << c.what;
        }
    }
}
