/*
 * Tests the argument helpers: which words count as options; reading value pairs, lists and single
 * arguments after getopt_long has consumed an option; and removing entries from an argument
 * vector. Arguments builds a vector shaped like the one main receives. AtMapOption moves getopt to
 * the -M option before running the checks, which read and advance the global optind.
 */
#include "ArgumentUtils.h"

#include <gtest/gtest.h>

#include <getopt.h>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// An argument vector that owns its texts and ends with a null entry, as main receives it.
class Arguments {
public:
    Arguments(std::initializer_list<const char*> words) {
        for (const char* word : words) {
            texts_.emplace_back(word);
        }
        // Pointers are taken only after every string is in place, because growing texts_ may move
        // the strings and their characters.
        for (std::string& text : texts_) {
            pointers_.push_back(&text[0]);
        }
        pointers_.push_back(nullptr);
    }
    char** Vector() { return pointers_.data(); }
    int Count() const { return static_cast<int>(texts_.size()); }

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
};

// Parses "-M value" with getopt_long the way the server does, then runs `afterOption`.
template <typename Function>
void AtMapOption(Arguments& arguments, Function afterOption) {
    static const option longOptions[] = {{"map-channel", required_argument, nullptr, 'M'},
                                         {"null-mappings", no_argument, nullptr, 'N'},
                                         {nullptr, 0, nullptr, 0}};
    optind = 0;  // full reinitialisation of getopt between parses
    // Silences getopt's messages for unknown options.
    opterr = 0;
    int c;
    // The leading '+' stops the scan at the first non-option word instead of permuting the vector.
    while ((c = getopt_long(arguments.Count(), arguments.Vector(), "+M:N", longOptions, nullptr)) != -1) {
        if (c == 'M') {
            afterOption();
            return;
        }
    }
    FAIL() << "option not found";
}

}  // namespace

TEST(ArgumentUtilsTest, IsOption) {
    struct Case {
        const char* text;
        bool option;
    } cases[] = {{"-M", true}, {"--log", true}, {"-", true}, {"-5", false},
                 {"-12.5", false}, {"value", false}, {"", false}, {nullptr, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(IsOption(c.text), c.option) << (c.text ? c.text : "null");
    }
}

TEST(ArgumentUtilsTest, OptionPairs) {
    struct Case {
        std::initializer_list<const char*> words;
        bool ok;
        Pairs pairs;
        // An odd number of values fails but keeps the complete pairs, and "-3" passes as a value.
        int optindAfter;
    } cases[] = {
        {{"tsy", "-M", "a", "b", "c", "d", "-N"}, true, {{"a", "b"}, {"c", "d"}}, 6},
        {{"tsy", "-M", "a", "b", "c"}, false, {{"a", "b"}}, 4},
        {{"tsy", "-M", "a", "-N"}, false, {}, 2},
        {{"tsy", "-M", "x", "-3", "-N"}, true, {{"x", "-3"}}, 4},
        {{"tsy", "-Ma", "b"}, false, {}, 1},  // attached argument: the scan meets the option itself
        {{"tsy", "--map-channel", "a", "b"}, true, {{"a", "b"}}, 4},
    };
    for (const Case& c : cases) {
        Arguments arguments(c.words);
        AtMapOption(arguments, [&] {
            Pairs pairs;
            EXPECT_EQ(GetOptionPairs(true, arguments.Vector(), arguments.Count(), pairs), c.ok);
            EXPECT_EQ(pairs, c.pairs);
            EXPECT_EQ(optind, c.optindAfter);
        });
    }

    Arguments nothingLeft({"tsy", "x"});
    // optind already equals argc, so nothing is left to read.
    optind = 2;
    Pairs pairs;
    EXPECT_FALSE(GetOptionPairs(false, nothingLeft.Vector(), nothingLeft.Count(), pairs));
    EXPECT_TRUE(pairs.empty());
}

TEST(ArgumentUtilsTest, OptionListAndNextArgument) {
    Arguments arguments({"tool", "-M", "a", "b", "-5", "-N", "c"});
    AtMapOption(arguments, [&] {
        std::vector<std::string> list;
        EXPECT_TRUE(GetOptionList(true, arguments.Vector(), arguments.Count(), list));
        // "-5" joins the list because it is not an option; the list ends at -N, leaving optind at
        // its index, 5.
        EXPECT_EQ(list, (std::vector<std::string>{"a", "b", "-5"}));
        EXPECT_EQ(optind, 5);
    });

    optind = 5;
    std::string next;
    EXPECT_FALSE(GetNextArgument(arguments.Vector(), arguments.Count(), next));  // -N is an option
    optind = 6;
    // Succeeds on the plain word and advances optind past it; at the end of the vector it fails.
    EXPECT_TRUE(GetNextArgument(arguments.Vector(), arguments.Count(), next));
    EXPECT_EQ(next, "c");
    EXPECT_EQ(optind, 7);
    EXPECT_FALSE(GetNextArgument(arguments.Vector(), arguments.Count(), next));
}

TEST(ArgumentUtilsTest, RemoveArguments) {
    Arguments arguments({"tool", "--logfile=x", "keep", "--log-level=3", "last"});
    int argc = arguments.Count();
    char** argv = arguments.Vector();

    // Each call removes one argument, the first that starts with "--log"; the rest shift down, and
    // the null terminator moves with them.
    EXPECT_TRUE(RemoveArgument(&argc, argv, "--log"));
    ASSERT_EQ(argc, 4);
    EXPECT_STREQ(argv[1], "keep");
    EXPECT_STREQ(argv[3], "last");
    EXPECT_EQ(argv[4], nullptr);
    EXPECT_TRUE(RemoveArgument(&argc, argv, "--log"));
    EXPECT_EQ(argc, 3);
    EXPECT_FALSE(RemoveArgument(&argc, argv, "--log"));
    EXPECT_EQ(argc, 3);

    // The unmatched "missing" makes the result false, but the matching words are still removed.
    EXPECT_FALSE(RemoveArguments(&argc, argv, {"last", "missing", "keep"}));
    ASSERT_EQ(argc, 1);
    EXPECT_STREQ(argv[0], "tool");
    EXPECT_EQ(argv[1], nullptr);
    // Even the program name can be removed, which leaves argc at 0.
    EXPECT_TRUE(RemoveArguments(&argc, argv, {"tool"}));
    EXPECT_EQ(argc, 0);
    EXPECT_EQ(argv[0], nullptr);
}
