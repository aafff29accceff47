#include <fstream>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "Logger.h"
#include "TSYState.h"
#include "TessaryApplication.h"
#include "TestSupport.h"

namespace {

// An application opens the process's log file as it is made (in the test's own HOME, gone after
// the test). The process logger gets its defaults back, so later tests of this binary do not
// write into that file nor hand its arguments to the plug-ins they load.
class TessaryApplicationTest : public testing::Test {
protected:
    void TearDown() override { GetLogger().Reset(true); }
};

TEST_F(TessaryApplicationTest, InitializeLoadsManifestsAndAppliesPruneSettings) {
    testsupport::TempDir directory;
    std::string manifest = directory / "channels.json";
    std::ofstream(manifest) << R"({"ManifestType": "TSYChannel", "Channels": [{"ChannelName": "pose", "ChannelType": "Vec3"}]})";
    struct Case {
        int32_t threshold;
        int32_t spinup;
        int64_t expectedThreshold;
        int64_t expectedSpinup;
    };
    for (const Case& c : {Case{-1, -1, 5000, 7500}, Case{0, 25, 0, 25}}) {
        CLIParameters params;
        params.manifests = {manifest};
        params.pruneThreshold = c.threshold;
        params.pruneSpinup = c.spinup;
        TessaryApplication application(params);
        ASSERT_TRUE(application.Initialize());
        TSYState* state = application.GetServer().GetState();
        EXPECT_EQ(state->GetPruneThreshold(), c.expectedThreshold);
        EXPECT_EQ(state->GetPruneSpinup(), c.expectedSpinup);
        EXPECT_NE(state->GetChannelDescriptorRegistry().Find("pose"), nullptr);
        EXPECT_FALSE(state->IsRunning());
    }
}

TEST_F(TessaryApplicationTest, HelpAndVersionEndBeforeAnythingStarts) {
    LogCapture log;
    CLIParameters params;
    params.manifests = {"/nonexistent/manifest.json"};
    params.help = true;
    EXPECT_EQ(TessaryApplication(params).Run(), 0);
    EXPECT_EQ(log.Count("Tessary Version"), 0);
    params.help = false;
    params.version = true;
    EXPECT_EQ(TessaryApplication(params).Run(), 0);
    EXPECT_EQ(log.Count("Tessary Version: 2.0 (built Nov  8 2019), Protocol: 12"), 1);
    EXPECT_EQ(log.Count("Failed to load manifest"), 0);
    params.version = false;
    EXPECT_EQ(TessaryApplication(params).Run(), -1);
    EXPECT_EQ(log.Count("Failed to load manifest /nonexistent/manifest.json"), 1);
    EXPECT_EQ(log.Count("Failed to Initialize the Tessary"), 1);
}

}  // namespace
