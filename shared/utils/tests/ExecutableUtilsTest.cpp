/*
 * Checks how the program finds its own executable and searches directories for files and
 * executables. FindFileInDirectories is tried directly on temporary directories.
 * GetExecutableSearchPath reads PATH once and keeps the list, and FindExecutable uses that list,
 * so those cases run in forked children through ForkedResult, each with its own environment.
 */
#include "ExecutableUtils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "ForkedResult.h"
#include "StringUtils.h"
#include "TestSupport.h"

using utilstest::ForkedResult;

namespace {

// Writes a one-line shell script and sets its mode, so that the permission bits are the only
// difference between otherwise identical files.
void MakeFile(const std::string& path, mode_t mode) {
    std::ofstream(path) << "#!/bin/sh\n";
    chmod(path.c_str(), mode);
}

}  // namespace

TEST(ExecutableUtilsTest, OwnExecutable) {
    std::string path = GetExecutablePath();
    EXPECT_EQ(path[0], '/');
    // The expected name is the test binary's own name, so renaming that target breaks this line.
    EXPECT_EQ(GetExecutableName(), "utils_tests");
    EXPECT_EQ(GetExecutableDirectory() + GetExecutableName(), path);
    // An empty argument resolves to the executable's own path.
    EXPECT_EQ(ResolveExecutablePath(""), path);
    EXPECT_EQ(GetSharedLibraryExtensions(), std::vector<std::string>{".so"});
}

TEST(ExecutableUtilsTest, FindFileInDirectoriesChecksTypeAndPermission) {
    testsupport::TempDir first;
    testsupport::TempDir second;
    MakeFile(first / "tool", 0644);   // readable, not executable
    MakeFile(second / "tool", 0755);
    MakeFile(second / "data.json", 0600);
    ASSERT_EQ(mkdir((first / "dir").c_str(), 0755), 0);

    std::vector<std::string> directories{first.Path(), second.Path()};
    std::string path;
    // When the executable bit is required, the 0644 copy in the first directory is skipped in
    // favour of the second; without that requirement, the first directory wins. A directory
    // matches neither way.
    EXPECT_TRUE(FindFileInDirectories(directories, "tool", true, path));
    EXPECT_EQ(path, second / "tool");
    EXPECT_TRUE(FindFileInDirectories(directories, "tool", false, path));
    EXPECT_EQ(path, first / "tool");
    EXPECT_TRUE(FindFileInDirectories(directories, "data.json", false, path));
    EXPECT_EQ(path, second / "data.json");
    EXPECT_FALSE(FindFileInDirectories(directories, "dir", false, path));
    EXPECT_FALSE(FindFileInDirectories(directories, "missing", false, path));

    // An absolute name is checked as written; the directories do not matter.
    EXPECT_TRUE(FindFileInDirectories({}, second / "tool", true, path));
    EXPECT_EQ(path, second / "tool");
    // An absolute name that is not executable fails even though directories are given.
    EXPECT_FALSE(FindFileInDirectories(directories, first / "tool", true, path));
}

TEST(ExecutableUtilsTest, FindExecutableSearchesOwnDirectoryThenPath) {
    testsupport::TempDir bin;
    std::string name = testsupport::UniqueName("tsytool");
    MakeFile(bin / name, 0755);
    std::string result = ForkedResult([&] {
        // The "::" puts an empty entry into PATH. The expected list keeps it as an empty element,
        // and the executable's own directory comes first.
        setenv("PATH", ("/nonexistent::" + bin.Path()).c_str(), 1);
        std::vector<std::string> search = GetExecutableSearchPath();
        std::string list;
        for (const std::string& entry : search) {
            list += entry + ";";
        }
        setenv("PATH", "/elsewhere", 1);  // never rebuilt
        bool cached = GetExecutableSearchPath() == search;
        return list + "|" + FindExecutable(name) + "|" + FindExecutable("no-such-tool-xyz") + "|" +
               FindExecutable("/abs/not/checked") + (cached ? "" : "|rebuilt");
    });
    // A name that is found comes back as a full path. A name that is not found, and any absolute
    // name, come back exactly as passed, and the absolute one is not checked.
    EXPECT_EQ(result, GetExecutableDirectory() + ";/nonexistent;;" + bin.Path() + ";|" + (bin / name) +
                          "|no-such-tool-xyz|/abs/not/checked");

    // With PATH unset, the variable spelled "Path" is read instead.
    std::string fromPathVariable = ForkedResult([&] {
        unsetenv("PATH");
        setenv("Path", bin.Path().c_str(), 1);
        return FindExecutable(name);
    });
    EXPECT_EQ(fromPathVariable, bin / name);
}
