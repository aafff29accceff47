/*
 * Runs CLIProcessor::ProcessParams over argument lists built like a program's argv, with the
 * default manifests filled in first as the entry point does. Each case is judged by the
 * CLIParameters that result, by how often the help text reached stdout, and by the warnings
 * logged. A refused command line normally resets the record, while a refused logging option keeps
 * what was already read. A last test pins the layout of the help text.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CLIProcessor.h"
#include "LogCapture.h"
#include "PathUtils.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

const std::vector<std::string> kDefaults = {"/data/ChannelManifest.json", "/data/ChannelMixerManifest.json",
                                            "/data/DeviceApplicationManifest.json",
                                            "/data/DevicePropertyManifest.json"};

// Runs the parser over "tessary" followed by `words`, with the default manifests filled in as the
// entry point does.
struct Parse {
    // The program name comes first so that the parser sees the words from argv[1] on.
    explicit Parse(const std::vector<std::string>& words) : storage{"tessary"} {
        storage.insert(storage.end(), words.begin(), words.end());
        // Pointers are taken only after every insert, since a later insert could move the strings.
        for (std::string& word : storage) {
            argv.push_back(&word[0]);
        }
        // A null pointer ends argv as in a C program's own; the count passed below excludes it.
        argv.push_back(nullptr);
        params.manifests = kDefaults;
        // Stdout is captured around the call so that HelpPrints can count the help text it
        // printed.
        testing::internal::CaptureStdout();
        ok = CLIProcessor::ProcessParams(params, static_cast<int>(storage.size()), argv.data());
        output = testing::internal::GetCapturedStdout();
    }

    int HelpPrints() const {
        const std::string help = CLIProcessor::GetHelpText();
        int count = 0;
        // Searching on from at + 1 finds every copy, so "-h -h" counts 2.
        for (size_t at = output.find(help); at != std::string::npos; at = output.find(help, at + 1)) {
            ++count;
        }
        return count;
    }

    std::vector<std::string> storage;
    std::vector<char*> argv;
    CLIParameters params;
    bool ok = false;
    std::string output;
};

// Manifests given with -m follow the defaults as absolute paths, so a relative "a.json" resolves
// against the working directory.
std::vector<std::string> WithDefaults(const std::vector<std::string>& added) {
    std::vector<std::string> all = kDefaults;
    for (const std::string& path : added) {
        all.push_back(GetAbsolutePath(path));
    }
    return all;
}

struct Case {
    std::vector<std::string> words;
    bool ok;
    std::vector<std::string> manifests;
    Pairs pairs;
    bool nullMappings;
    // -1 here and in spinup means no valid value was given and the default stays.
    int32_t threshold;
    int32_t spinup;
    int helpPrints;
    std::string logged;  // a message the parse must log ("" for none expected)
};

TEST(CLIProcessor, CommandLines) {
    const std::vector<std::string> none;
    // The order of -c matters. Before -m it keeps only the manifests that follow; after -m it
    // clears those too. Words after -M are taken in pairs even when one looks like an option
    // ("-5"). An invalid -P or -S warns and keeps the last valid value: "10" survives a later "x",
    // and "99999999999" is refused like "-1". A value attached to -M ("-Mchan", "=chan") is not
    // counted as part of a pair, so "dev" is left alone and the pair count is wrong.
    const Case cases[] = {
        {{}, true, kDefaults, {}, false, -1, -1, 0, ""},
        {{"-c"}, true, none, {}, false, -1, -1, 0, ""},
        {{"-m", "a.json"}, true, WithDefaults({"a.json"}), {}, false, -1, -1, 0, ""},
        {{"-m", "a.json", "b.json", "-N"}, true, WithDefaults({"a.json", "b.json"}), {}, true, -1, -1, 0, ""},
        {{"--manifest", "/abs/c.json"}, true, WithDefaults({"/abs/c.json"}), {}, false, -1, -1, 0, ""},
        {{"-c", "-m", "a.json"}, true, {GetAbsolutePath("a.json")}, {}, false, -1, -1, 0, ""},
        {{"-m", "a.json", "-c"}, true, none, {}, false, -1, -1, 0, ""},
        {{"-M", "chan", "dev", "chan2", "dev2", "-N"},
         true, kDefaults, {{"chan", "dev"}, {"chan2", "dev2"}}, true, -1, -1, 0, ""},
        {{"-M", "chan", "-5"}, true, kDefaults, {{"chan", "-5"}}, false, -1, -1, 0, ""},
        {{"-M", "a", "b", "-M", "c", "d"}, true, kDefaults, {{"a", "b"}, {"c", "d"}}, false, -1, -1, 0, ""},
        {{"-N", "left", "over"}, true, kDefaults, {}, true, -1, -1, 0, ""},
        {{"-P", "0"}, true, kDefaults, {}, false, 0, -1, 0, ""},
        {{"-P", "  250ms", "-S", "40"}, true, kDefaults, {}, false, 250, 40, 0, ""},
        {{"--prune-threshold=300", "--prune-spinup", "20"}, true, kDefaults, {}, false, 300, 20, 0, ""},
        {{"-P", "-1"}, true, kDefaults, {}, false, -1, -1, 0, "Invalid argument passed to --prune-threshold, using default"},
        {{"-P", "abc"}, true, kDefaults, {}, false, -1, -1, 0, "Invalid argument passed to --prune-threshold, using default"},
        {{"-P", "99999999999"}, true, kDefaults, {}, false, -1, -1, 0,
         "Invalid argument passed to --prune-threshold, using default"},
        {{"-P", "10", "-P", "x"}, true, kDefaults, {}, false, 10, -1, 0,
         "Invalid argument passed to --prune-threshold, using default"},
        {{"-S", "-3"}, true, kDefaults, {}, false, -1, -1, 0, "Invalid argument passed to --prune-spinup, using default"},
        {{"-h", "-h"}, true, kDefaults, {}, false, -1, -1, 2, ""},
        // Refused: the reason, the help text, and a reset record.
        {{"-M", "chan"}, false, none, {}, false, -1, -1, 1, "Invalid channel --> device mapping pair count"},
        {{"-M", "chan", "-N"}, false, none, {}, false, -1, -1, 1, "Invalid channel --> device mapping pair count"},
        {{"-Mchan", "dev"}, false, none, {}, false, -1, -1, 1, "Invalid channel --> device mapping pair count"},
        {{"--map-channel=chan", "dev"}, false, none, {}, false, -1, -1, 1, "Invalid channel --> device mapping pair count"},
        {{"-N", "-a", "x"}, false, none, {}, false, -1, -1, 1, "Invalid command"},
        {{"--bogus"}, false, none, {}, false, -1, -1, 1, "Invalid command"},
        {{"-N", "-P"}, false, none, {}, false, -1, -1, 1, "Invalid command"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& word : c.words) {
            line += word + " ";
        }
        SCOPED_TRACE("tessary " + line);
        LogCapture log;
        Parse parse(c.words);
        EXPECT_EQ(parse.ok, c.ok);
        EXPECT_EQ(parse.params.manifests, c.manifests);
        EXPECT_EQ(parse.params.channelDevicePairs, c.pairs);
        EXPECT_EQ(parse.params.nullMappings, c.nullMappings);
        EXPECT_EQ(parse.params.pruneThreshold, c.threshold);
        EXPECT_EQ(parse.params.pruneSpinup, c.spinup);
        EXPECT_EQ(parse.HelpPrints(), c.helpPrints);
        // The help flag is expected only on an accepted parse that printed help; a refused parse
        // prints help without keeping the flag.
        EXPECT_EQ(parse.params.help, c.ok && c.helpPrints > 0);
        if (!c.logged.empty()) {
            // Exactly one copy is expected, so a warning must not be repeated for one bad word.
            EXPECT_EQ(log.Count(c.logged), 1);
        }
    }
}

TEST(CLIProcessor, FlagsAndLoggingOptions) {
    {
        Parse parse({"-v", "--clear-manifests", "--null-mappings"});
        EXPECT_TRUE(parse.ok);
        EXPECT_TRUE(parse.params.version);
        EXPECT_TRUE(parse.params.clearManifests);
        EXPECT_TRUE(parse.params.nullMappings);
        EXPECT_FALSE(parse.params.help);
    }
    {
        // The verbosity help ends the server like -h, without the server's own help text.
        LogCapture log;
        // The verbosity help is the only output: the server's help text must not appear, although
        // the parse is marked as help.
        Parse parse({"-Vh"});
        EXPECT_TRUE(parse.ok);
        EXPECT_TRUE(parse.params.help);
        EXPECT_EQ(parse.HelpPrints(), 0);
        EXPECT_NE(parse.output.find("-V"), std::string::npos);
    }
    {
        LogCapture log;
        Parse parse({"-V4", "-N"});
        EXPECT_TRUE(parse.ok);
        // The verbosity is set on the process-wide logger as the option is read, not kept in the
        // parameters.
        EXPECT_EQ(GetLogger().GetVerbosity(), 4);
        EXPECT_TRUE(parse.params.nullMappings);
    }
    {
        // A refused logging option ends parsing without the help text and keeps what was read.
        LogCapture log;
        // Unlike the refused cases in CommandLines, -N and the default manifests survive here.
        Parse parse({"-N", "--logfile-maxsize", "lots"});
        EXPECT_FALSE(parse.ok);
        EXPECT_EQ(parse.HelpPrints(), 0);
        EXPECT_TRUE(parse.params.nullMappings);
        EXPECT_EQ(parse.params.manifests, kDefaults);
    }
}

TEST(CLIProcessor, SharedMemoryLimit) {
    const std::string invalid = "Invalid argument passed to --shared-memory-limit, using default";
    struct LimitCase {
        std::vector<std::string> words;
        int64_t mebibytes;
        bool warned;
    };
    // The limit is given in MiB. 8796093022207 is 2^43 - 1, and times 2^20 it is 2^63 - 2^20
    // bytes, which fits a signed 64-bit value. One more, 2^43, would make 2^63, which does not
    // fit. Every case still parses, and a refused value keeps the earlier one (64) or -1.
    const LimitCase cases[] = {
        {{}, -1, false},
        {{"--shared-memory-limit", "256"}, 256, false},
        {{"--shared-memory-limit=0"}, 0, false},
        {{"--shared-memory-limit", "8796093022207"}, 8796093022207LL, false},
        // Bytes of a larger limit would not fit 64 bits.
        {{"--shared-memory-limit", "8796093022208"}, -1, true},
        // Not taken for 4 MiB.
        {{"--shared-memory-limit", "4G"}, -1, true},
        {{"--shared-memory-limit", "-5"}, -1, true},
        {{"--shared-memory-limit", "64", "--shared-memory-limit", "x"}, 64, true},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.words.empty() ? std::string("none") : c.words.back());
        LogCapture log;
        Parse parse(c.words);
        EXPECT_TRUE(parse.ok);
        EXPECT_EQ(parse.params.sharedMemoryLimitMiB, c.mebibytes);
        EXPECT_EQ(log.Count(invalid), c.warned ? 1 : 0);
    }
}

TEST(CLIProcessor, HelpTextLayout) {
    const std::string help = CLIProcessor::GetHelpText();
    // An rfind from position 0 can only match at the start, so this checks that the header is a
    // prefix.
    EXPECT_EQ(help.rfind("Tessary provides virtual device support for the\nKorvane development environment\nACTIONS: \n", 0),
              0u);
    EXPECT_NE(help.find("\n\n  [-V... | --verbosity ...]\n"
                        "                          - control logging verbosity; use -Vh for help\n\n"
                        "  [-c | --clear-manifests] - clear the list of manifests before '-m'\n"),
              std::string::npos);
    const std::string last =
        "                             together (default: a quarter of the machine's\n"
        "                             memory, or half of /dev/shm or of the configuration\n"
        "                             folder's file system when that is less; one that\n"
        "                             reports no size bounds nothing)\n";
    // Guards substr, which would throw if the help were shorter than the expected ending.
    ASSERT_GE(help.size(), last.size());
    EXPECT_EQ(help.substr(help.size() - last.size()), last);
    // Options for the log file stay out of the help text.
    EXPECT_EQ(help.find("logfile"), std::string::npos);
}

}  // namespace
