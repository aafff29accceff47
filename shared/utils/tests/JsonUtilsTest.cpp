/*
 * Checks JSON loading with comments and the "Includes" key, which GetJsonRootOfFile replaces by
 * merging the named files into the object that holds it. A value already present wins, arrays are
 * joined, and objects merge member by member. An include is looked for beside the including file
 * and then in the data directory given by QZ_TSY_DATA. Tests cover errors reported with their file
 * and key path, refused cycles, a file read only once per load, limits on input file type and
 * size, and a stop callback. The overload with an error stream collects messages there, and the
 * one without logs them to stderr.
 */
#include "JsonUtils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "FileUtils.h"
#include "Log.h"
#include "TestSupport.h"

namespace {

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Builds expected values from inline text, and a parse failure shows up as a test failure with its
// errors.
Json::Value Parse(const std::string& text) {
    Json::Value value;
    std::ostringstream errors;
    EXPECT_TRUE(GetJsonRootOfString(text, value, errors)) << errors.str();
    return value;
}

// Points the data directory at a private directory for the life of a test.
class DataDirectory {
public:
    // Sets QZ_TSY_DATA for the whole test process until destruction, then unsets it so later tests
    // do not point at a removed directory.
    DataDirectory() { setenv("QZ_TSY_DATA", dir_.Path().c_str(), 1); }
    ~DataDirectory() { unsetenv("QZ_TSY_DATA"); }
    std::string operator/(const std::string& name) const { return dir_ / name; }

private:
    testsupport::TempDir dir_;
};

class JsonUtilsTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    DataDirectory data;
};

}  // namespace

TEST_F(JsonUtilsTest, ParsesTextWithCommentsAndReportsSyntaxErrors) {
    Json::Value root;
    std::ostringstream errors;
    // Both line comments and block comments are accepted.
    EXPECT_TRUE(GetJsonRootOfString("// manifest\n{\"a\": 1 /* one */}", root, errors));
    EXPECT_EQ(root["a"].asInt(), 1);
    EXPECT_FALSE(GetJsonRootOfString("{\"a\": }", root, errors));
    EXPECT_FALSE(errors.str().empty());

    std::ostringstream deepErrors;
    // 100000 nested "[" must fail with an error instead of crashing.
    EXPECT_FALSE(GetJsonRootOfString(std::string(100000, '['), root, deepErrors));  // no crash
}

TEST_F(JsonUtilsTest, FileToString) {
    WriteText(dir / "bytes.json", "{\r\n}\r\n");
    // The bytes come back unchanged, CRLF included. A missing file gives "" and logs "Failed to
    // open" with its path.
    EXPECT_EQ(JsonFileToString(dir / "bytes.json"), "{\r\n}\r\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(JsonFileToString(dir / "missing.json"), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to open " + (dir / "missing.json")),
              std::string::npos);
}

// Includes merge in list order, so first.json's shared 1 wins over second's 2, and main's own name
// wins over both. Arrays are joined with main's elements first, giving [0, 1, 2], and the Includes
// key is removed.
TEST_F(JsonUtilsTest, IncludesMergeInOrderAndDisappear) {
    WriteText(dir / "main.json", R"({"Includes": ["first.json", "second.json"], "name": "main", "list": [0]})");
    WriteText(dir / "first.json", R"({"name": "first", "list": [1], "only1": true, "shared": 1})");
    WriteText(dir / "second.json", R"({"list": [2], "only2": "yes", "shared": 2})");
    Json::Value root;
    std::ostringstream errors;
    ASSERT_TRUE(GetJsonRootOfFile(dir / "main.json", root, errors)) << errors.str();
    EXPECT_EQ(root, Parse(R"({"name": "main", "list": [0, 1, 2], "only1": true, "only2": "yes", "shared": 1})"));
    EXPECT_FALSE(root.isMember("Includes"));
}

// "sub/head.json" is resolved from main's directory and "common.json" from sub. The include inside
// head is merged into head first, and then main's rate of 60 wins over head's 30.
TEST_F(JsonUtilsTest, NestedIncludesUseTheirOwnDirectories) {
    ASSERT_TRUE(MakeDirectory(dir / "sub"));
    WriteText(dir / "main.json", R"({"devices": {"head": {"Includes": ["sub/head.json"], "rate": 60}}})");
    WriteText(dir / "sub/head.json", R"({"Includes": ["common.json"], "rate": 30, "kind": "head"})");
    WriteText(dir / "sub/common.json", R"({"vendor": "x"})");
    Json::Value root;
    ASSERT_TRUE(GetJsonRootOfFile(dir / "main.json", root));
    EXPECT_EQ(root["devices"]["head"], Parse(R"({"rate": 60, "kind": "head", "vendor": "x"})"));
}

// In a, a plain string under Includes is refused rather than treated as a one-item list. In b, the
// number, the missing file and the file whose root is an array each get their own message naming
// file.key. The load reports failure but keeps going past each problem.
TEST_F(JsonUtilsTest, IncludeProblemsAreAllReportedWithTheirContext) {
    WriteText(dir / "main.json",
              R"({"a": {"Includes": "single.json"},
                  "b": {"Includes": [7, "nowhere.json", "array.json", "fine.json"]}})");
    WriteText(dir / "single.json", R"({"x": 1})");
    WriteText(dir / "array.json", R"([1, 2])");
    WriteText(dir / "fine.json", R"({"merged": true})");
    Json::Value root;
    std::ostringstream errors;
    EXPECT_FALSE(GetJsonRootOfFile(dir / "main.json", root, errors));
    std::string text = errors.str();
    std::string file = dir / "main.json";
    for (const std::string& expected : {
             "Expected string array for \"Includes\" key in " + file + ".a\n",
             "Expected string for \"Includes\" key in " + file + ".b, got 7",
             "Could not locate 'nowhere.json' for \"Includes\" key in " + file + ".b\n",
             file + ".b: mismatched content (including '",
         }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n--- in ---\n" << text;
    }
    // The walk went on: the good include was still merged.
    EXPECT_TRUE(root["b"]["merged"].asBool());

    // The logging form puts "Failed to parse JSON file '<path>'" on its own line ahead of the same
    // messages.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(GetJsonRootOfFile(dir / "main.json", root));
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("Failed to parse JSON file '" + file + "'\nExpected string array"), std::string::npos)
        << logged;
}

// A two-file cycle and a file that names itself are both refused: the error stream gets "Failed to
// load '" and the log gets "includes itself".
TEST_F(JsonUtilsTest, IncludeCycleIsRefusedNamingTheFile) {
    WriteText(dir / "a.json", R"({"Includes": ["b.json"], "a": 1})");
    WriteText(dir / "b.json", R"({"Includes": ["a.json"], "b": 1})");
    WriteText(dir / "self.json", R"({"Includes": ["self.json"]})");
    for (const char* name : {"a.json", "self.json"}) {
        Json::Value root;
        std::ostringstream errors;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(GetJsonRootOfFile(dir / name, root, errors)) << name;
        std::string logged = testing::internal::GetCapturedStderr();
        EXPECT_NE(errors.str().find("Failed to load '"), std::string::npos) << errors.str();
        EXPECT_NE(logged.find("includes itself"), std::string::npos) << logged;
    }
}

// Verbosity 4 makes the loader print each candidate as "Trying <path>" on stdout. The logger is
// shared by the whole process, so the old level is restored. All three includes end up at
// data/shared.json, and merging it three times still gives {"fromData": 1}.
TEST_F(JsonUtilsTest, FindsIncludesInTheDataDirectory) {
    WriteText(data / "shared.json", R"({"fromData": 1})");
    WriteText(dir / "main.json", R"({"Includes": ["shared.json", "deep/path/shared.json", "/abs/shared.json"]})");
    int verbosity = GetLogger().SetVerbosity(4);
    testing::internal::CaptureStdout();
    Json::Value root;
    std::ostringstream errors;
    bool ok = GetJsonRootOfFile(dir / "main.json", root, errors);
    std::string logged = testing::internal::GetCapturedStdout();
    GetLogger().SetVerbosity(verbosity);
    ASSERT_TRUE(ok) << errors.str();
    EXPECT_EQ(root, Parse(R"({"fromData": 1})"));
    // Beside the including file, then the data directory, then the base name in the data directory;
    // an absolute name is never used as written.
    for (const std::string& tried : {dir / "shared.json", data / "shared.json", dir / "deep/path/shared.json",
                                     data / "deep/path/shared.json", dir.Path() + "//abs/shared.json"}) {
        EXPECT_NE(logged.find("Trying " + tried), std::string::npos) << tried << "\n" << logged;
    }
    EXPECT_EQ(logged.find("Trying /abs/shared.json"), std::string::npos);

    // A file found nowhere gives "".
    EXPECT_EQ(FindJsonDataFile(dir.Path() + "/", "missing.json"), "");
}

// MergeJsonValues merges the included value into existing in place. An included scalar or null
// replaces whatever is there, an existing scalar is kept against an included object, and a null
// existing value takes the included one. An array meeting an object in either direction fails and
// leaves that value as it was, while sibling members such as "ok" are still merged. Arrays are
// joined with the existing elements first.
TEST(JsonMergeTest, MergeRules) {
    struct Case {
        const char* included;
        const char* existing;
        bool ok;
        const char* result;
    } cases[] = {
        {R"({"a": 1, "b": [1], "c": {"x": 1}})", R"({"a": 2, "b": [0], "c": {"y": 2}})", true,
         R"({"a": 2, "b": [0, 1], "c": {"x": 1, "y": 2}})"},
        {R"({"new": {"deep": [1]}})", R"({})", true, R"({"new": {"deep": [1]}})"},
        {R"("text")", R"({"a": 1})", true, R"("text")"},
        {R"(null)", R"([1])", true, R"(null)"},
        {R"({"a": 1})", R"(5)", true, R"(5)"},
        {R"({"a": 1})", R"(null)", true, R"({"a": 1})"},
        {R"([1])", R"({"a": 1})", false, R"({"a": 1})"},
        {R"({"a": 1})", R"([1])", false, R"([1])"},
        {R"({"ok": 1, "bad": [1]})", R"({"bad": {"x": 1}})", false, R"({"ok": 1, "bad": {"x": 1}})"},
    };
    for (const Case& c : cases) {
        Json::Value existing = Parse(c.existing);
        std::ostringstream errors;
        // Only existing is changed; the included value is a temporary.
        EXPECT_EQ(MergeJsonValues("ctx", Parse(c.included), existing, errors), c.ok) << c.included;
        EXPECT_EQ(existing, Parse(c.result)) << c.included << " into " << c.existing;
        if (!c.ok) {
            EXPECT_NE(errors.str().find(": mismatched content (including '"), std::string::npos);
        }
    }
}

// The scalar 42 replaces the whole top object under the merge rules, so "later" and its include
// disappear, the missing nothing.json is never looked for and the load succeeds.
TEST(JsonMergeTest, ScalarIncludeOverWholeObjectStopsTheWalk) {
    testsupport::TempDir dir;
    WriteText(dir / "scalar.json", "42");
    WriteText(dir / "main.json", R"({"Includes": ["scalar.json"], "later": {"Includes": ["nothing.json"]}})");
    Json::Value root;
    std::ostringstream errors;
    EXPECT_TRUE(GetJsonRootOfFile(dir / "main.json", root, errors)) << errors.str();
    EXPECT_EQ(root, Json::Value(42));
}

// Only regular, non-empty files up to kMaxJsonFileSize bytes are read, and every refusal names the
// refused file. An include of the FIFO reports the FIFO's own path, not the including file.
// Opening a FIFO for reading with no writer would block, so this test would hang if the loader
// opened it.
TEST_F(JsonUtilsTest, OnlyRegularFilesOfBoundedSizeAreReadAndEveryRefusalSaysWhy) {
    ASSERT_EQ(0, mkfifo((dir / "fifo.json").c_str(), 0600));
    ASSERT_TRUE(MakeDirectory(dir / "directory.json"));
    WriteText(dir / "empty.json", "");
    WriteText(dir / "big.json", "{}");
    // Extending the file to one byte past the limit takes no real disk space, because truncate
    // leaves the added part as a hole.
    ASSERT_EQ(0, truncate((dir / "big.json").c_str(), static_cast<off_t>(kMaxJsonFileSize) + 1));
    WriteText(dir / "includesFifo.json", R"({"Includes": ["fifo.json"], "a": 1})");
    struct Case {
        std::string path;
        std::string reason;
    };
    // Each reason names the file that was refused.
    const Case cases[] = {
        {dir / "fifo.json", "/fifo.json' is a FIFO, not a regular file"},
        {"/dev/zero", "/dev/zero' is a character device, not a regular file"},
        {dir / "directory.json", "/directory.json' is a directory, not a regular file"},
        {dir / "empty.json", "/empty.json' is empty"},
        {dir / "big.json", "/big.json' is larger than 16777216 bytes"},
        {dir / "missing.json", "/missing.json': No such file or directory"},
        {dir / "includesFifo.json", "/fifo.json' is a FIFO, not a regular file"},
    };
    for (const Case& c : cases) {
        Json::Value root;
        std::ostringstream errors;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(GetJsonRootOfFile(c.path, root, errors)) << c.path;
        std::string logged = testing::internal::GetCapturedStderr();
        std::string all = errors.str() + logged;
        EXPECT_NE(all.find(c.reason), std::string::npos) << c.path << ":\n" << all;

        // The logging form gives a detail line that is not empty.
        testing::internal::CaptureStderr();
        // The logging form has to give the same reason under its "Failed to parse JSON file"
        // heading.
        EXPECT_FALSE(GetJsonRootOfFile(c.path, root));
        logged = testing::internal::GetCapturedStderr();
        EXPECT_NE(logged.find("Failed to parse JSON file '" + c.path + "'\n"), std::string::npos) << logged;
        EXPECT_NE(logged.find(c.reason), std::string::npos) << logged;
    }
}

// Each file includes the next one twice. Each file has to be read once per load, which the single
// "JSON content from <path>:" line for each file proves, and every levelN key must still end up in
// the result.
TEST_F(JsonUtilsTest, AnIncludeDiamondIsReadOnceForEachFile) {
    // Each file includes the next one twice: without reuse, 2^25 loads.
    const int depth = 25;
    auto name = [](int level) { return "d" + std::to_string(level) + ".json"; };
    for (int level = 0; level < depth; ++level) {
        WriteText(dir / name(level), "{\"Includes\": [\"" + name(level + 1) + "\", \"" + name(level + 1) +
                                         "\"], \"level" + std::to_string(level) + "\": " +
                                         std::to_string(level) + "}");
    }
    // The leaf's level0 text loses to the 0 that d0.json sets itself, because a value already
    // present wins.
    WriteText(dir / name(depth), R"({"leaf": {"deep": true}, "level0": "lost to the top file"})");

    int verbosity = GetLogger().SetVerbosity(4);
    testing::internal::CaptureStdout();
    Json::Value root;
    std::ostringstream errors;
    bool ok = GetJsonRootOfFile(dir / name(0), root, errors);
    std::string logged = testing::internal::GetCapturedStdout();
    GetLogger().SetVerbosity(verbosity);
    ASSERT_TRUE(ok) << errors.str();

    Json::Value expected(Json::objectValue);
    for (int level = 0; level < depth; ++level) {
        expected["level" + std::to_string(level)] = level;
    }
    expected["leaf"]["deep"] = true;
    EXPECT_EQ(expected, root);
    for (int level = 0; level <= depth; ++level) {
        // The search starts again one character after the first match, so a second trace line for
        // the same file would be found.
        std::string loaded = "JSON content from " + (dir / name(level)) + ":\n";
        size_t first = logged.find(loaded);
        EXPECT_NE(first, std::string::npos) << name(level);
        EXPECT_EQ(logged.find(loaded, first + 1), std::string::npos) << name(level) << " read twice";
    }

    // The next load reads the files again: a changed file is seen.
    WriteText(dir / name(depth), R"({"leaf": {"deep": false}})");
    // Files are only reused within one load, so the next load reads them again and sees the
    // changed leaf.
    ASSERT_TRUE(GetJsonRootOfFile(dir / name(0), root, errors)) << errors.str();
    EXPECT_FALSE(root["leaf"]["deep"].asBool());

    // An array at the bottom doubles at every level: bounded, refused with a reason.
    WriteText(dir / name(depth), R"({"list": [1]})");
    // A one-element list that is joined twice at each of 25 levels would grow to 2^25 elements. It
    // crosses the 100000 limit on the way up and is refused, naming the .list path.
    testing::internal::CaptureStderr();
    std::ostringstream arrayErrors;
    EXPECT_FALSE(GetJsonRootOfFile(dir / name(0), root, arrayErrors));
    logged = testing::internal::GetCapturedStderr() + arrayErrors.str();
    EXPECT_NE(logged.find(".list: merged array would hold more than 100000 elements"), std::string::npos) << logged;
}

// The callback counts its calls and asks to stop from the second one on. a.json loads, b.json is
// stopped with a message naming it, and c.json is never mentioned anywhere.
TEST_F(JsonUtilsTest, AStopRequestEndsTheLoadBetweenFiles) {
    WriteText(dir / "a.json", R"({"Includes": ["b.json"], "a": 1})");
    WriteText(dir / "b.json", R"({"Includes": ["c.json"], "b": 1})");
    WriteText(dir / "c.json", R"({"c": 1})");
    int asked = 0;
    auto stopAtSecondFile = [&] { return ++asked >= 2; };
    Json::Value root;
    std::ostringstream errors;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(GetJsonRootOfFile(dir / "a.json", root, errors, stopAtSecondFile));
    std::string logged = testing::internal::GetCapturedStderr() + errors.str();
    EXPECT_NE(logged.find("loading '" + (dir / "b.json") + "' stopped"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("c.json"), std::string::npos) << "no file read after the stop:\n" << logged;

    // A later load without a stop reads everything.
    asked = -100;
    // After asked is set to -100, the count stays below 2 for the whole load, so nothing is
    // stopped. The errors stream still holds the earlier text, so only the return value and the
    // merged content are checked.
    EXPECT_TRUE(GetJsonRootOfFile(dir / "a.json", root, errors, stopAtSecondFile)) << errors.str();
    EXPECT_EQ(1, root["c"].asInt());
}
