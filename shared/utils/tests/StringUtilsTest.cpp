/*
 * Table-driven tests for string helpers: hex dumps, ASCII lowercasing, splitting by separator, by
 * lines and into shell-like arguments, replacement, strict prefix checks and making text safe for
 * logs. Each case pins down an edge: empty input, an empty separator or pattern, trailing
 * separators, quotes and escapes, and the cutting of long text.
 */
#include "StringUtils.h"

#include <gtest/gtest.h>

using Texts = std::vector<std::string>;

TEST(StringUtilsTest, HexDump) {
    const unsigned char bytes[] = {0x41, 0x0a, 0xff};
    // Each byte appears as " xx", then "\n\t" follows, then the bytes as characters with
    // unprintable ones shown as '.'.
    EXPECT_EQ(HexDump(bytes, 3), " 41 0a ff\n\tA..");
    EXPECT_EQ(HexDump(bytes, 0), "\n\t");
    const unsigned char del[] = {0x7f, 0x20, 0x7e};
    // DEL (0x7f) counts as unprintable, while space and '~' are shown as they are.
    EXPECT_EQ(HexDump(del, 3), " 7f 20 7e\n\t. ~");
}

TEST(StringUtilsTest, ToLowerMapsAsciiOnly) {
    EXPECT_EQ(ToLower("TrUe"), "true");
    // Only A to Z are mapped, so the byte 0xC4 passes unchanged.
    EXPECT_EQ(ToLower(std::string("A\xC4Z", 3)), std::string("a\xC4z", 3));
}

TEST(StringUtilsTest, SplitString) {
    struct Case {
        const char* text;
        const char* separator;
        Texts keepEmpty;
        Texts dropEmpty;
    } cases[] = {
        {"a,,b,", ",", {"a", "", "b", ""}, {"a", "b"}},
        {"a;b", ";", {"a", "b"}, {"a", "b"}},
        {";a", ";", {"", "a"}, {"a"}},
        {";", ";", {"", ""}, {}},
        {"", ";", {}, {}},
        {"abc", ";", {"abc"}, {"abc"}},
        {"a::b::", "::", {"a", "b", ""}, {"a", "b"}},
        {"/bin::/usr/bin", ":", {"/bin", "", "/usr/bin"}, {"/bin", "/usr/bin"}},
        {"abc", "", {"abc"}, {"abc"}},  // an empty separator must not loop forever
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SplitString(c.text, c.separator, true), c.keepEmpty) << c.text;
        EXPECT_EQ(SplitString(c.text, c.separator, false), c.dropEmpty) << c.text;
    }
}

TEST(StringUtilsTest, SplitLines) {
    struct Case {
        const char* text;
        Texts withoutEnds;
        Texts withEnds;
    } cases[] = {
        {"x\r\ny", {"x", "y"}, {"x\r\n", "y"}},
        {"a\n\nb\n", {"a", "", "b"}, {"a\n", "\n", "b\n"}},
        {"", {}, {}},
        {"\n", {""}, {"\n"}},
        {"a\r\r\n", {"a\r"}, {"a\r\r\n"}},
        {"a\rb", {"a\rb"}, {"a\rb"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SplitLines(c.text, false), c.withoutEnds) << c.text;
        EXPECT_EQ(SplitLines(c.text, true), c.withEnds) << c.text;
    }
}

TEST(StringUtilsTest, SplitArguments) {
    struct Case {
        const char* text;
        Texts words;
    } cases[] = {
        {"a b  c", {"a", "b", "c"}},
        {"  \t lead trail  ", {"lead", "trail"}},
        {"\"a b\" c", {"a b", "c"}},
        {"x \"a b\" c", {"x", "a b", "c"}},
        {"a\\ b c", {"a b", "c"}},
        {"a\\ b\\ c d", {"a b c", "d"}},
        {"x  \"a b\"", {"x", "\"a", "b\""}},  // two blanks: the quote is an ordinary character
        {"\"a\\ b\"", {"a b"}},
        {"\"tail \t\r\n\"", {"tail "}},
        {"\"unterminated text", {"unterminated text"}},
        {"say\"hi\" now", {"say\"hi\"", "now"}},
        {"trailing\\", {"trailing\\"}},
        {"", {}},
        {"   ", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SplitArguments(c.text), c.words) << c.text;
    }
}

TEST(StringUtilsTest, Replace) {
    std::string path = "a/b/c";
    ReplaceAll(path, "/", "\\");
    EXPECT_EQ(path, "a\\b\\c");
    std::string grow = "aaa";
    // The scan resumes after each inserted text, so "aaa" becomes six a's rather than growing
    // without end.
    ReplaceAll(grow, "a", "aa");
    EXPECT_EQ(grow, "aaaaaa");
    std::string unchanged = "abc";
    // An empty pattern leaves the text as it is.
    ReplaceAll(unchanged, "", "x");
    EXPECT_EQ(unchanged, "abc");

    std::string first = "a-b-c";
    EXPECT_TRUE(ReplaceFirst(first, "-", "+"));
    EXPECT_EQ(first, "a+b-c");
    // ReplaceFirst reports false and leaves the text unchanged when the pattern is absent.
    EXPECT_FALSE(ReplaceFirst(first, "?", "!"));
    EXPECT_EQ(first, "a+b-c");
}

TEST(StringUtilsTest, PrefixesMustBeStrictlyShorter) {
    EXPECT_TRUE(StartsWith("abc", "ab"));
    EXPECT_FALSE(StartsWith("ab", "ab"));
    EXPECT_FALSE(StartsWith("a", "ab"));
    EXPECT_FALSE(StartsWith("xbc", "ab"));
    EXPECT_TRUE(StartsWith("a", ""));

    std::string text = "--logfile=x";
    EXPECT_TRUE(StripPrefix(text, "--"));
    EXPECT_EQ(text, "logfile=x");
    std::string same = "ab";
    EXPECT_FALSE(StripPrefix(same, "ab"));
    EXPECT_EQ(same, "ab");
}

TEST(StringUtilsTest, LogSafeTextEscapesControlBytesAndCutsLongText) {
    struct Case {
        std::string text;
        size_t limit;
        std::string expected;
    };
    // Newline, CR and tab get backslash escapes. Other control bytes and DEL become \xNN, and a
    // backslash is doubled. Bytes from 0x80 pass, so the UTF-8 "é" is kept. A cut keeps limit
    // bytes and names the full size: "abcdef" with a limit of 4 gives "abcd...[cut: 6 bytes]".
    const Case cases[] = {
        {"qz.tsy.Ping", 512, "qz.tsy.Ping"},
        {"a\nW [x.cpp:1] planted", 512, "a\\nW [x.cpp:1] planted"},
        {std::string("\r\t\x1b[31m\x7f\\", 9) + "\xc3\xa9", 512, "\\r\\t\\x1b[31m\\x7f\\\\\xc3\xa9"},
        {std::string("a\0b", 3), 512, "a\\x00b"},
        {"abcdef", 4, "abcd...[cut: 6 bytes]"},
        {"abcd", 4, "abcd"},
        {"", 4, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, LogSafeText(c.text, c.limit)) << c.expected;
    }
    // 64 << 20 is 67108864 bytes, which is the size named after the default limit's cut.
    std::string huge(64u << 20, 'x');
    std::string shown = LogSafeText(huge);
    EXPECT_EQ(std::string(kLogTextLimit, 'x') + "...[cut: 67108864 bytes]", shown);
}
