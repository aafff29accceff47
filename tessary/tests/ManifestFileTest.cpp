// Manifest files the real server is given that are not what they seem: a FIFO, a device, a
// directory, an empty file, and includes that fan out.
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ServerProcess.h"
#include "TestServer.h"

namespace {

using tessarytest::ServerEnvironment;
using tessarytest::ServerProcess;

}  // namespace

TEST(ManifestFile, AManifestThatIsNoRegularFileEndsTheStartWithTheFileAndTheReason) {
    ServerEnvironment environment;
    const std::string data = environment.DataDirectory() + "/";
    ASSERT_EQ(0, mkfifo((data + "fifo.json").c_str(), 0600));
    ASSERT_EQ(0, mkdir((data + "directory.json").c_str(), 0700));
    environment.WriteDataFile("empty.json", "");
    struct Case {
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {data + "fifo.json", "' is a FIFO, not a regular file"},
        {"/dev/zero", "' is a character device, not a regular file"},
        {data + "directory.json", "' is a directory, not a regular file"},
        {data + "empty.json", "' is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ProcessResult result = ServerProcess::Run(environment, {"-m", c.path});
        ASSERT_EQ(result.kind, ProcessResult::EXITED) << "no hang, no abort: " << result.standardError;
        EXPECT_EQ(result.code, 255);
        EXPECT_NE(result.standardError.find("'" + c.path + c.reason), std::string::npos) << result.standardError;
        EXPECT_NE(result.standardError.find("Failed to load manifest " + c.path), std::string::npos);
    }
}

TEST(ManifestFile, AnIncludeDiamondIsLoadedOnceForEachFile) {
    // Each file includes the next one twice: read without reuse, 2^25 files.
    testclient::TestServer server;
    const int depth = 25;
    auto name = [](int level) { return "d" + std::to_string(level) + ".json"; };
    server.GetEnvironment().WriteDataFile(
        name(0), R"({"Includes": ["d1.json", "d1.json"], "ManifestType": "TSYChannel",
                     "Channels": [{"ChannelName": "Diamond", "ChannelType": "Integer"}]})");
    for (int level = 1; level < depth; ++level) {
        server.GetEnvironment().WriteDataFile(name(level), "{\"Includes\": [\"" + name(level + 1) + "\", \"" +
                                                               name(level + 1) + "\"], \"Level" +
                                                               std::to_string(level) + "\": true}");
    }
    server.GetEnvironment().WriteDataFile(name(depth), R"({"ManifestType": "TSYChannelMixer"})");
    ASSERT_TRUE(server.Start({"-V", "4", "-m", server.GetDataDirectory() + "/" + name(0)})) << server.ReadStderr();
    // Each file was read once, and the top file holds what every level added.
    const std::string out = server.ReadStdout();
    for (int level = 0; level <= depth; ++level) {
        std::string loaded = "JSON content from " + server.GetDataDirectory() + "/" + name(level) + ":\n";
        size_t first = out.find(loaded);
        ASSERT_NE(first, std::string::npos) << name(level);
        EXPECT_EQ(out.find(loaded, first + 1), std::string::npos) << name(level) << " read twice";
        if (level == 0) {
            std::string merged = out.substr(first, out.find("\n}", first) - first);
            EXPECT_NE(merged.find("\"Level24\" : true"), std::string::npos) << merged;
            EXPECT_NE(merged.find("\"ManifestType\" : \"TSYChannel\""), std::string::npos) << merged;
        }
    }
    EXPECT_EQ(0, server.Stop());
}
