/*
 * Checks how the directory helpers pick their paths from the environment and which answers they
 * keep for the rest of the process. Any case that sets variables runs inside ForkedResult, so the
 * child gets its own environment and its own empty caches; GetHomeDirectory and GetConfigDirectory
 * are expected to remember a successful first answer, so several cases in one process would only
 * ever see the first. Each child sends back plain text. A failed sub-check inside the child
 * becomes a marker string, which the parent's EXPECT_EQ then rejects.
 */
#include "Directories.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include "ExecutableUtils.h"
#include "FileUtils.h"
#include "ForkedResult.h"
#include "TestSupport.h"

using utilstest::ForkedResult;

namespace {

// Gives the permission bits as octal text, for example "700" for a directory made with 0700, or
// "missing" when stat fails, so the result can go straight into EXPECT_EQ; the 8-byte buffer holds
// at most "777" and its terminator.
std::string Mode(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        return "missing";
    }
    char text[8];
    std::snprintf(text, sizeof(text), "%o", status.st_mode & 0777);
    return text;
}

}  // namespace

// USERPROFILE wins when set and not empty, and an empty one falls through to HOME; every result
// ends in exactly one slash, so "/home/me/" is not doubled.
TEST(DirectoriesTest, HomeDirectoryPrecedence) {
    struct Case {
        const char* userProfile;  // nullptr: unset
        const char* home;
        std::string expected;
    } cases[] = {
        {"/profile", "/home/me", "/profile/"},
        {"", "/home/me", "/home/me/"},
        {nullptr, "/home/me/", "/home/me/"},
    };
    for (const Case& c : cases) {
        // Each case needs a fresh process because the first answer is cached.
        std::string home = ForkedResult([&] {
            if (c.userProfile) {
                setenv("USERPROFILE", c.userProfile, 1);
            } else {
                unsetenv("USERPROFILE");
            }
            setenv("HOME", c.home, 1);
            std::string first = GetHomeDirectory();
            // HOME is changed after the first call so a second call can reveal whether the value
            // was cached; if it differs, the child returns "<not cached>" and the expectation
            // fails.
            setenv("HOME", "/changed", 1);
            // Cached: a later change of the environment is not seen.
            return first == GetHomeDirectory() ? first : "<not cached>";
        });
        EXPECT_EQ(home, c.expected);
    }

    // With USERPROFILE unset and HOME empty, the home directory is expected to be the working
    // directory plus a slash; the child returns "cwd" on a match and the real value otherwise, so
    // a failure shows what came back.
    std::string fallback = ForkedResult([] {
        unsetenv("USERPROFILE");
        setenv("HOME", "", 1);
        char cwd[4096];
        return GetHomeDirectory() == std::string(getcwd(cwd, sizeof(cwd))) + "/" ? "cwd" : GetHomeDirectory();
    });
    EXPECT_EQ(fallback, "cwd");
}

// HOME points at a fresh TempDir, so the real home is never touched and .config starts out absent.
TEST(DirectoriesTest, ConfigDirectoryIsCreatedPrivateAndCached) {
    testsupport::TempDir home;
    std::string result = ForkedResult([&] {
        unsetenv("USERPROFILE");
        setenv("HOME", home.Path().c_str(), 1);
        std::string first = GetConfigDirectory();
        // Once created it is not looked at again.
        RemoveEmptyDirectory(first);
        std::string second = GetConfigDirectory();
        return first == second ? first : "<changed: " + second + ">";
    });
    // The path is home + "/.config/qztsy/", and .config is created with mode 700.
    EXPECT_EQ(result, home.Path() + "/.config/qztsy/");
    EXPECT_EQ(Mode(home / ".config"), "700");
}

// Each case blocks creation in a different way. The failed call is expected to return a fallback
// below home that ends in a separator: home itself when home is not writable, home/.config/ when
// .config exists but the subdirectory cannot be made. The second call, after unblocking, must then
// succeed in the same process, which shows that a failure is not cached.
TEST(DirectoriesTest, ConfigDirectoryFailureFallsBackWithSeparatorAndRetries) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> block;
        std::function<void(const std::string&)> unblock;
        std::string fallback;  // below the home directory
    } cases[] = {
        {"home not writable",
         [](const std::string& home) { chmod(home.c_str(), 0500); },
         [](const std::string& home) { chmod(home.c_str(), 0700); }, ""},
        {".config not writable",
         [](const std::string& home) {
             MakeDirectory(home + "/.config");
             chmod((home + "/.config").c_str(), 0500);
         },
         [](const std::string& home) { chmod((home + "/.config").c_str(), 0700); }, ".config/"},
        {".config is a file",
         [](const std::string& home) { std::ofstream(home + "/.config") << "in the way"; },
         [](const std::string& home) { RemoveFile(home + "/.config"); }, ".config/"},
    };
    for (const Case& c : cases) {
        // The "is a file" case still runs under root, because a file in the way blocks root too.
        if (geteuid() == 0 && std::string(c.name).find("writable") != std::string::npos) {
            continue;  // root ignores directory permissions
        }
        testsupport::TempDir home;
        // The obstacle is set up in the parent before the fork, so the child starts with it in
        // place.
        c.block(home.Path());
        std::string result = ForkedResult([&] {
            unsetenv("USERPROFILE");
            setenv("HOME", home.Path().c_str(), 1);
            std::string failed = GetConfigDirectory();
            // Not cached: once the obstacle is gone the next call creates it.
            c.unblock(home.Path());
            return failed + "|" + GetConfigDirectory();
        });
        // Also done in the parent, so the temporary home gets its permissions back before TempDir
        // removes it, even if the child stopped before its own unblock.
        c.unblock(home.Path());
        EXPECT_EQ(result, home.Path() + "/" + c.fallback + "|" + home.Path() + "/.config/qztsy/") << c.name;
    }
}

// A set QZ_TSY_DATA gains a trailing slash; set but empty, it gives "./".
TEST(DirectoriesTest, DataDirectoryCandidates) {
    std::string fromVariable = ForkedResult([] {
        setenv("QZ_TSY_DATA", "/some/data", 1);
        return GetDataDirectory();
    });
    EXPECT_EQ(fromVariable, "/some/data/");
    std::string emptyVariable = ForkedResult([] {
        setenv("QZ_TSY_DATA", "", 1);
        return GetDataDirectory();
    });
    EXPECT_EQ(emptyVariable, "./");

    // Without the variable: beside the executable, then one level up, then relative.
    std::string executableDirectory = GetExecutableDirectory();
    // The expected value is worked out in the parent with the same order of candidates;
    // GetExecutableDirectory already ends in a slash, so "data" is appended directly.
    std::string expected = "data/";
    if (IsDirectory(executableDirectory + "data")) {
        expected = executableDirectory + "data/";
    } else if (IsDirectory(executableDirectory + "../data")) {
        expected = executableDirectory + "../data/";
    }
    std::string derived = ForkedResult([] {
        unsetenv("QZ_TSY_DATA");
        return GetDataDirectory();
    });
    EXPECT_EQ(derived, expected);
}

// The working directory is getcwd plus a slash.
TEST(DirectoriesTest, WorkingAndTestDirectories) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_EQ(GetCurrentWorkingDirectory(), std::string(cwd) + "/");

    // With QZ_TSY_TEST unset, the test directory is "test/" and test mode is off.
    std::string unset = ForkedResult([] {
        unsetenv("QZ_TSY_TEST");
        return GetTestDirectory() + (IsTestMode() ? "|test" : "|normal");
    });
    EXPECT_EQ(unset, "test/|normal");
    // Even an empty QZ_TSY_TEST turns test mode on and gives "./", so whether the variable is
    // present decides the mode, not its content.
    std::string empty = ForkedResult([] {
        setenv("QZ_TSY_TEST", "", 1);
        return GetTestDirectory() + (IsTestMode() ? "|test" : "|normal");
    });
    EXPECT_EQ(empty, "./|test");
}
