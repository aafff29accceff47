/*
 * Checks the path helpers on Linux-style paths. Only '/' counts as a separator unless another is
 * passed, and a path is absolute only when it starts with '/'. An empty directory part becomes
 * "./". GetAbsolutePath resolves against the working directory and folds '.', '..' and repeated
 * separators, while GetRelativePath climbs with ".." from the base to the common leading
 * directory.
 */
#include "PathUtils.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "TestSupport.h"

TEST(PathUtilsTest, SeparatorRules) {
    // An empty path is taken as the current directory.
    EXPECT_EQ(EnsureTrailingSeparator(""), "./");
    EXPECT_EQ(EnsureTrailingSeparator("/a/x"), "/a/x/");
    EXPECT_EQ(EnsureTrailingSeparator("a/"), "a/");

    EXPECT_FALSE(EndsWithSeparator(""));
    EXPECT_TRUE(EndsWithSeparator("a/"));
    // A backslash is not a separator, and a separator passed in replaces '/' rather than adding to
    // it.
    EXPECT_FALSE(EndsWithSeparator("a\\"));
    EXPECT_TRUE(EndsWithSeparator("a;", ';'));
    EXPECT_FALSE(EndsWithSeparator("a/", ';'));
}

TEST(PathUtilsTest, AbsolutePathTest) {
    struct Case {
        const char* text;
        bool absolute;
    } cases[] = {{"/", true}, {"/x", true}, {"//h", true}, {"", false}, {"x/y", false}, {"./x", false}, {"C:/x", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(IsAbsolutePath(c.text), c.absolute) << c.text;
    }
}

TEST(PathUtilsTest, BaseAndDirectoryNames) {
    struct Case {
        const char* text;
        const char* base;
        const char* directory;
    } cases[] = {
        {"/dir/sub/file.so", "file.so", "/dir/sub/"},
        {"file.exe", "file.exe", "./"},
        {"dir/", "", "dir/"},
        {"/file", "file", "/"},
        {"a\\b", "a\\b", "./"},  // a backslash is part of a Linux file name
        {"", "", "./"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetBaseName(c.text), c.base) << c.text;
        EXPECT_EQ(GetDirectoryName(c.text), c.directory) << c.text;
    }
}

TEST(PathUtilsTest, AbsolutePathResolvesAgainstWorkingDirectory) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    std::string here = cwd;

    // Empty input stays empty rather than becoming the working directory. A trailing separator is
    // kept, and '..' above the root stops at "/".
    EXPECT_EQ(GetAbsolutePath(""), "");
    EXPECT_EQ(GetAbsolutePath("x.json"), here + "/x.json");
    EXPECT_EQ(GetAbsolutePath("sub/"), here + "/sub/");
    EXPECT_EQ(GetAbsolutePath("/a/./b//c/../d"), "/a/b/d");
    EXPECT_EQ(GetAbsolutePath("/a/b/../../.."), "/");
    EXPECT_EQ(GetAbsolutePath("/prog/bin/../data/"), "/prog/data/");
}

TEST(PathUtilsTest, RelativePathClimbsToCommonDirectory) {
    // The base counts as a directory whether or not it ends in '/'.
    EXPECT_EQ(GetRelativePath("/a/b", "/a/b/c/d.txt"), "c/d.txt");
    EXPECT_EQ(GetRelativePath("/a/b/", "/a/c/d.txt"), "../c/d.txt");
    EXPECT_EQ(GetRelativePath("/a/b/c", "/x/y"), "../../../x/y");
    // The base must lead the target, not merely occur inside it.
    EXPECT_EQ(GetRelativePath("/x", "/a/x/y"), "../a/x/y");
}

TEST(PathUtilsTest, Extensions) {
    EXPECT_EQ(AddDefaultExtension("tool", ".json"), "tool.json");
    // An existing extension is kept, even one other than the default.
    EXPECT_EQ(AddDefaultExtension("tool.cfg", ".json"), "tool.cfg");
    // Only the last extension is removed.
    EXPECT_EQ(RemoveExtension("a.b.json"), "a.b");
    EXPECT_EQ(RemoveExtension("plain"), "plain");
    EXPECT_EQ(RemoveExtension("dir.d/file"), "dir");  // the last '.' anywhere in the text
}
