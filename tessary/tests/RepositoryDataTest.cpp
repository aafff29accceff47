// The manifests the repository ships in data/ describe a server that works as it stands.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChannelFactory.h"
#include "DeviceApplication.h"
#include "ExecutableUtils.h"
#include "FileUtils.h"
#include "ServerProcess.h"
#include "TSYState.h"

namespace {

TEST(RepositoryData, DefaultManifestsDescribeAWorkingServer) {
    std::vector<std::string> paths;
    for (const char* manifest : tessarytest::ServerEnvironment::kManifests) {
        paths.push_back(tessarytest::ServerEnvironment::RepositoryDataDirectory() + manifest);
    }
    TSYState state;
    ASSERT_TRUE(state.LoadManifests(paths));

    // Every channel type of the table has a channel, and every channel has a known type.
    ChannelFactory factory(nullptr, nullptr, nullptr);
    std::vector<ChannelDescriptor*> channels = state.GetChannelDescriptorRegistry().Values();
    EXPECT_EQ(channels.size(), ChannelFactory::Registrar::GetInstance().GetChannelTypeCount());
    std::set<std::string> types;
    for (ChannelDescriptor* channel : channels) {
        EXPECT_TRUE(ChannelFactory::Registrar::GetInstance().GetChannelCreator(channel->ChannelType))
            << channel->ChannelName << ": " << channel->ChannelType;
        EXPECT_EQ(channel->ChannelName.find('.'), std::string::npos);
        types.insert(channel->ChannelType);
    }
    EXPECT_EQ(types.size(), channels.size());

    // Every mixer can be loaded, and every application can be started.
    EXPECT_TRUE(state.LoadMixerPlugins());
    for (DeviceApplicationDescriptor* application : state.GetDeviceApplicationDescriptorRegistry().Values()) {
        ASSERT_FALSE(application->LaunchWords.empty()) << application->ApplicationName;
        EXPECT_TRUE(IsFile(FindExecutable(application->LaunchWords.front()))) << application->ApplicationName;
    }
}

}  // namespace
