#include <gtest/gtest.h>

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "ExecutableUtils.h"
#include "SharedLibrary.h"
#include "TestSupport.h"

namespace {

using ValueFunction = int (*)();

// The loadable test libraries are built into tests/testlib/ beside the test executable.
std::string BuiltLibrary(const std::string& name) { return GetExecutableDirectory() + "tests/testlib/" + name + ".so"; }

void CopyFile(const std::string& from, const std::string& to) {
    std::ifstream source(from, std::ios::binary);
    std::ofstream copy(to, std::ios::binary);
    copy << source.rdbuf();
}

bool IsMapped(const std::string& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    ::dlclose(handle);
    return true;
}

int ValueOf(const SharedLibrary& library) {
    auto function = library.ResolveSymbol<ValueFunction>("TestLibValue");
    return function ? function() : -1;
}

// Two directories holding the test libraries under one plug-in name: "first" has the library that
// exports the plain name (value 1) as name.so, "second" the underscore-only one (value 3) as
// name.so and as name.plugin.
struct PluginDirectories {
    PluginDirectories() {
        ::mkdir(first.c_str(), 0700);
        ::mkdir(second.c_str(), 0700);
        CopyFile(BuiltLibrary("tessary_testlib_both"), first + "/plugin.so");
        CopyFile(BuiltLibrary("tessary_testlib_underscore"), second + "/plugin.so");
        CopyFile(BuiltLibrary("tessary_testlib_underscore"), second + "/plugin.plugin");
    }
    testsupport::TempDir root;
    std::string first = root / "first";
    std::string second = root / "second";
};

}  // namespace

TEST(SharedLibrary, TestLibrariesAreBuilt) {
    for (const char* name : {"tessary_testlib_both", "tessary_testlib_underscore"}) {
        struct stat info;
        EXPECT_EQ(::stat(BuiltLibrary(name).c_str(), &info), 0) << BuiltLibrary(name);
    }
}

TEST(SharedLibrary, CandidatesInDirectoryThenSuffixOrder) {
    PluginDirectories dirs;
    struct Case {
        std::vector<std::string> suffixes;
        std::vector<std::string> directories;
        std::string loaded;  // empty: nothing loads
        int value;
    } cases[] = {
        // Directories in order: the first that has a match wins, with or without a trailing '/'.
        {{".so"}, {dirs.first, dirs.second}, dirs.first + "/plugin.so", 1},
        {{".so"}, {dirs.second + "/", dirs.first}, dirs.second + "/plugin.so", 3},
        {{".so"}, {dirs.root / "missing", dirs.second}, dirs.second + "/plugin.so", 3},
        // Within one directory the suffixes in order.
        {{".plugin", ".so"}, {dirs.second}, dirs.second + "/plugin.plugin", 3},
        {{".dll", ".so"}, {dirs.first}, dirs.first + "/plugin.so", 1},
        // A directory is tried with every suffix before the next directory.
        {{".plugin", ".so"}, {dirs.first, dirs.second}, dirs.first + "/plugin.so", 1},
        // Empty lists try nothing.
        {{".so"}, {}, "", -1},
        {{}, {dirs.first}, "", -1},
        {{".dll"}, {dirs.first, dirs.second}, "", -1},
    };
    for (const Case& c : cases) {
        SharedLibrary library("plugin", c.suffixes, c.directories);
        EXPECT_EQ(library.IsLoaded(), !c.loaded.empty()) << c.loaded;
        EXPECT_EQ(library.GetName(), c.loaded);
        EXPECT_EQ(ValueOf(library), c.value) << c.loaded;
    }
}

TEST(SharedLibrary, AnEmptyDirectoryEntryIsNotTheWorkingDirectory) {
    PluginDirectories dirs;
    char previous[PATH_MAX];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(dirs.first.c_str()), 0);  // holds plugin.so
    {
        SharedLibrary skipped("plugin", {".so"}, {""});
        EXPECT_FALSE(skipped.IsLoaded());
        SharedLibrary next("plugin", {".so"}, {"", dirs.second});
        EXPECT_EQ(next.GetName(), dirs.second + "/plugin.so");
        // Named explicitly, the working directory is fine.
        SharedLibrary explicitly("plugin", {".so"}, {"."});
        EXPECT_EQ(explicitly.GetName(), "./plugin.so");
        EXPECT_EQ(ValueOf(explicitly), 1);
    }
    ASSERT_EQ(::chdir(previous), 0);
}

TEST(SharedLibrary, SymbolFallsBackToTheUnderscoreName) {
    SharedLibrary both("tessary_testlib_both", {".so"}, {GetExecutableDirectory() + "tests/testlib"});
    SharedLibrary underscoreOnly("tessary_testlib_underscore", {".so"}, {GetExecutableDirectory() + "tests/testlib"});
    ASSERT_TRUE(both.IsLoaded());
    ASSERT_TRUE(underscoreOnly.IsLoaded());
    EXPECT_EQ(ValueOf(both), 1);            // the plain name wins over the decorated one
    EXPECT_EQ(ValueOf(underscoreOnly), 3);  // only the decorated name exists
    EXPECT_EQ(both.DoResolveSymbol("NoSuchSymbol"), nullptr);

    SharedLibrary unloaded("tessary_testlib_both", {".so"}, {});
    EXPECT_FALSE(unloaded.IsLoaded());
    EXPECT_EQ(unloaded.GetName(), "");
    EXPECT_EQ(unloaded.DoResolveSymbol("TestLibValue"), nullptr);
}

TEST(SharedLibrary, DestructionUnloadsTheLibrary) {
    PluginDirectories dirs;
    const std::string path = dirs.first + "/plugin.so";
    {
        SharedLibrary library("plugin", {".so"}, {dirs.first});
        ASSERT_TRUE(library.IsLoaded());
        EXPECT_TRUE(IsMapped(path));
    }
    EXPECT_FALSE(IsMapped(path));

    void* handle = nullptr;
    EXPECT_FALSE(SharedLibrary::TryLoad(dirs.root / "missing.so", handle));
    EXPECT_EQ(handle, nullptr);
    ASSERT_TRUE(SharedLibrary::TryLoad(path, handle));
    EXPECT_NE(handle, nullptr);
    ::dlclose(handle);
}
