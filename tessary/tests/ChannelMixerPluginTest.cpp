// Channel-mixer plug-ins in the test process: the test mixer and its broken variants (built from
// one source beside this program) loaded through the state, the checks of their interface, the
// mixer's settings and listeners, and a mixer that fails.

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "ChannelMixer.h"
#include "ChannelMixerPlugin.h"
#include "ExecutableUtils.h"
#include "LogCapture.h"
#include "ProtoMessageDataTemplate.h"
#include "StateTestSupport.h"
#include "TestSupport.h"
#include "channels.pb.h"

namespace {

using tessarytest::MakeDevice;
using Lines = std::vector<std::string>;

// The test mixers are built into the folder of the programs, which is also this test's folder.
std::string PluginDirectory() { return GetExecutableDirectory(); }

// Wraps one integer in an Integer channel event behind the IData interface, the form in which
// batch entries and absolute data carry values to a mixer.
std::shared_ptr<IData> Integer(int32_t value) {
    qz::ch::IntegerChannelDataEvent event;
    event.set_value(value);
    return std::make_shared<ProtoMessageDataTemplate<qz::ch::IntegerChannelDataEvent>>(std::move(event));
}

// Reads an entry's value back through its message. Any other message type yields -1, so a wrongly
// typed result fails the equality checks instead of being dereferenced.
int32_t ValueOf(const ProducerData& entry) {
    auto message = entry.data->ToMessage();
    auto* event = dynamic_cast<qz::ch::IntegerChannelDataEvent*>(message.get());
    return event != nullptr ? event->value() : -1;
}

// Each test gets a fresh temporary directory for the manifests and the journal, and its own state.
// The members are declared directory first, so state is destroyed before the directory is.
class ChannelMixerPluginTest : public testing::Test {
protected:
    // A mixer "blend" of the library `library` and the Integer channel "mixed" naming it, with the
    // given settings (JSON object members) beside the mixer's journal.
    bool LoadManifests(const std::string& library, const std::string& mixerSettings,
                       const std::string& channelSettings) {
        // Loads into the fixture's own state; the other overload lets a test load into a state of
        // its own.
        return LoadManifests(state, library, mixerSettings, channelSettings);
    }
    bool LoadManifests(TSYState& into, const std::string& library, const std::string& mixerSettings,
                       const std::string& channelSettings) {
        // The mixer's Settings object starts with the journal path and mixerSettings is pasted
        // right after it. It must therefore be empty or begin with a comma, e.g. `, "gain": 1`.
        std::string mixers = directory / "mixers.json";
        std::ofstream(mixers) << R"({"ManifestType": "TSYChannelMixer", "Mixers": [{"Name": "blend", "SharedObject": ")"
                              << library << R"(", "Settings": {"journal": ")" << Journal() << "\"" << mixerSettings
                              << "}}]}";
        // channelSettings is the whole body of the channel's MixerSettings object, so unlike
        // mixerSettings it takes no leading comma; empty gives `{}`.
        std::string channels = directory / "channels.json";
        std::ofstream(channels) << R"({"ManifestType": "TSYChannel", "Channels": [{"ChannelName": "mixed",
            "ChannelType": "Integer", "Mixer": "blend", "MixerSettings": {)"
                                << channelSettings << "}}]}";
        // Both manifests are loaded in one call, and the state's result is returned as it is.
        return into.LoadManifests({mixers, channels});
    }

    // The test mixer is told this path through its "journal" setting, and the tests read its lines
    // here.
    std::string Journal() const { return directory / "journal.txt"; }

    // The journal lines written since the last call.
    Lines TakeJournal() {
        // Re-reads the whole file on each call; a file not yet written gives no lines.
        std::ifstream in(Journal());
        Lines lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        // Skips the lines already handed out. min keeps the start inside the file when it holds
        // fewer lines than taken. Example: taken 5 and 6 lines now present returns only the sixth;
        // taken 5 and 3 lines returns nothing.
        Lines fresh(lines.begin() + static_cast<long>(std::min(taken, lines.size())), lines.end());
        taken = lines.size();
        return fresh;
    }

    // The state owns the device after the move; the raw pointer stays usable until the device is
    // unregistered.
    ProxySparseDevice* Register(const std::string& name) {
        auto device = MakeDevice(state, name, {"mixed"});
        ProxySparseDevice* raw = device.get();
        state.RegisterSparseDevice(std::move(device));
        return raw;
    }

    testsupport::TempDir directory;
    TSYState state;
    size_t taken = 0;
};

TEST_F(ChannelMixerPluginTest, LibraryInterfaceIsChecked) {
    const std::string dir = PluginDirectory();
    struct Case {
        std::string sharedObject;
        bool loads;
        std::string message;  // logged when it is checked
        int level;
    } cases[] = {
        {"TestMixer", true, "TestMixer initLogging argc=2 argv[0]=dummy argv[1]=" + dir + "TestMixer.so argv[argc]=null",
         3},
        {"TestMixerNoExport", false, "Library " + dir + "TestMixerNoExport.so does not export GetChannelMixerPluginInterface",
         1},
        {"TestMixerNullTable", false,
         "Library " + dir + "TestMixerNullTable.so returned a nullptr IChannelMixerPluginInterface; ignoring", 2},
        {"TestMixerWrongSize", false,
         "Library " + dir + "TestMixerWrongSize.so returned an unexpectedly sized IChannelMixerPluginInterface (48 vs 40); ignoring",
         1},
        {"TestMixerWrongVersion", false,
         "Library " + dir + "TestMixerWrongVersion.so implements a different plugin version (2) than expected (1); ignoring",
         1},
        {"TestMixerNoDestroy", false,
         "Library " + dir + "TestMixerNoDestroy.so returned an incompletely populated IChannelMixerPluginInterface; ignoring",
         1},
        {"TestMixerRefusesLogging", false,
         "Library " + dir + "TestMixerRefusesLogging.so failed to initialize logging arguments; ignoring", 1},
        {"NoSuchMixer", false, "Failed to initialize ChannelMixerPlugin blend due to missing library NoSuchMixer", 1},
        // Only a plain library name from the program's folder: never a path.
        {"../tessary/TestMixer", false, "Channel mixer blend: refusing SharedObject '../tessary/TestMixer'", 1},
        {dir + "TestMixer", false, "Channel mixer blend: refusing SharedObject '" + dir + "TestMixer': it names a directory", 1},
        {"..TestMixer", false, "it holds \"..\"", 1},
    };
    // Each case builds its own descriptor, capture and plugin, searching only the program's
    // folder.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sharedObject);
        ChannelMixerDescriptor descriptor("blend", c.sharedObject, {});
        LogCapture log;
        ChannelMixerPlugin plugin(&descriptor, {dir});
        EXPECT_EQ(plugin.Init(), c.loads);
        // The message must be logged at the case's level; a missing message fails through this
        // level comparison.
        LogCapture::Entry entry = log.Find(c.message);
        EXPECT_EQ(entry.level, c.level) << c.message;
        // Called even when Init failed: a failed plugin must return no mixer and log that Init is
        // needed first.
        std::unique_ptr<ChannelMixer> mixer = plugin.CreateChannelMixer("mixed", {}, &state);
        EXPECT_EQ(mixer != nullptr, c.loads);
        if (!c.loads) {
            EXPECT_TRUE(log.Contains("Failed to create channel mixer, need to call Init() first"));
        }
    }
}

TEST_F(ChannelMixerPluginTest, PluginsComeOnlyFromAbsoluteDirectories) {
    // getcwd fails on a longer path, and the assertion stops the test before the directory is
    // changed.
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(PluginDirectory().c_str()), 0);  // the working directory holds TestMixer.so
    ChannelMixerDescriptor descriptor("blend", "TestMixer", {});
    {
        LogCapture log;
        // TestMixer.so sits in the working directory now, yet none of these relative or empty
        // directories may be searched, so Init must fail.
        ChannelMixerPlugin plugin(&descriptor, {".", "", "tessary"});
        EXPECT_FALSE(plugin.Init());
        EXPECT_TRUE(log.Contains("due to missing library TestMixer"));
    }
    // Restores the working directory so later tests resolve their paths as before.
    ASSERT_EQ(::chdir(previous), 0);
}

TEST_F(ChannelMixerPluginTest, StateLoadsEveryPluginAndFailsWhenOneFails) {
    ASSERT_TRUE(LoadManifests("TestMixer", "", ""));
    EXPECT_TRUE(state.LoadMixerPlugins());
    ASSERT_NE(state.GetChannelMixerPluginRegistry().Find("blend"), nullptr);

    // A second state holds a bad and a good mixer: loading reports failure overall but still
    // registers the good one and leaves the bad one out.
    TSYState broken;
    std::string mixers = directory / "broken.json";
    std::ofstream(mixers) << R"({"ManifestType": "TSYChannelMixer", "Mixers": [
        {"Name": "bad", "SharedObject": "TestMixerWrongSize"}, {"Name": "good", "SharedObject": "TestMixer"}]})";
    ASSERT_TRUE(broken.LoadManifests({mixers}));
    LogCapture log;
    EXPECT_FALSE(broken.LoadMixerPlugins());
    EXPECT_TRUE(log.Contains("Failed to initialize mixer plugin for bad"));
    EXPECT_EQ(broken.GetChannelMixerPluginRegistry().Find("bad"), nullptr);
    EXPECT_NE(broken.GetChannelMixerPluginRegistry().Find("good"), nullptr);
}

TEST_F(ChannelMixerPluginTest, MixerHearsOfItsProducersAndGetsNamedSettings) {
    // The mixer's "mode" is "a" and the channel's is "b"; the journal expected below shows b, the
    // channel's value, reaching the mixer.
    ASSERT_TRUE(LoadManifests("TestMixer", R"(, "gain": 1, "mode": "a")", R"("mode": "b")"));
    ASSERT_TRUE(state.LoadMixerPlugins());
    ProxySparseDevice* a = Register("A");
    ProxySparseDevice* b = Register("B");
    Register("C");  // produces the channel but is never mapped

    // The capture is opened with 4 because the creation line, with its merged settings, is
    // expected in it.
    LogCapture log(4);
    ASSERT_TRUE(state.AddChannelProducerFor("mixed", "A"));
    EXPECT_TRUE(log.Contains("Creating channel mixer blend for channel mixed with settings mode=b\n"));
    // The channel's settings override the mixer's; every message carries its own name.
    EXPECT_EQ(TakeJournal(), (Lines{"create blend mixed", "setting gain name=gain value=1",
                                    "setting mode name=mode value=b", "initialize", "added #1 of 1"}));
    // The mixer was made by the first AddChannelProducerFor and is now found in the registry by
    // channel name.
    ChannelMixer* mixer = state.GetChannelMixerRegistry().Find("mixed");
    ASSERT_NE(mixer, nullptr);

    ASSERT_TRUE(state.AddChannelProducerFor("mixed", "B"));
    EXPECT_EQ(TakeJournal(), (Lines{"added #2 of 2"}));  // the listener was registered once
    const std::set<ProxySparseDevice*> both{a, b};
    // The expected list is built from a std::set, so it is in ascending pointer order, the order
    // GetProducers must match.
    EXPECT_EQ(mixer->GetProducers(), (std::vector<ChannelMixerProducer>(both.begin(), both.end())));
    ASSERT_TRUE(state.RemoveChannelProducerFor("mixed", "B"));
    EXPECT_EQ(TakeJournal(), (Lines{"removed #2 of 1"}));  // not reset: A still produces
    EXPECT_EQ(mixer->GetProducers(), (std::vector<ChannelMixerProducer>{a}));

    // Any device leaving is told to the listeners, producer of the channel or not.
    ASSERT_TRUE(state.UnregisterSparseDevice(state.GetSparseDeviceByName("C")->GetDeviceId()));
    // C never produced the channel, yet its removal reaches the listener; the producer count stays
    // 1.
    EXPECT_EQ(TakeJournal(), (Lines{"removed #3 of 1"}));

    ASSERT_TRUE(state.UnregisterSparseDevice(a->GetDeviceId()));
    // With A, the last producer, gone, the journal holds the mixer's reset and "producers gone"
    // between two removal notices, and no producers are left.
    EXPECT_EQ(TakeJournal(), (Lines{"removed #1 of 0", "reset", "producers gone", "removed #1 of 0"}));
    EXPECT_TRUE(mixer->GetProducers().empty());
}

// The "fail" setting picks where the test mixer fails. "create" and "initialize" leave no mixer,
// so mapping the producer fails. "throw" and "type" leave a mixer whose MixProducerData returns
// false and empties the batch.
TEST_F(ChannelMixerPluginTest, MixerThatFailsLeavesTheChannelOrTheBatch) {
    struct Case {
        std::string fail;
        bool mixerExists;
        std::string message;
    } cases[] = {
        {"create", false, "Failed to initialize plugin from library " + PluginDirectory() + "TestMixer.so returned for channel mixed"},
        {"initialize", false, "Initialization failed for channel mixed mixer blend"},
        {"throw", true, "Channel mixer of channel mixed failed in MixProducerData: test mixer failure"},
        {"type", true, "Channel mixer of channel mixed yielded Vec3 data for a channel of type Integer; dropping its batch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        // A local state per case shadows the fixture's, so no mixer survives from one case into
        // the next.
        TSYState state;
        ASSERT_TRUE(LoadManifests(state, "TestMixer", R"(, "fail": ")" + c.fail + "\"", ""));
        ASSERT_TRUE(state.LoadMixerPlugins());
        auto device = MakeDevice(state, "A", {"mixed"});
        state.RegisterSparseDevice(std::move(device));

        LogCapture log;
        EXPECT_EQ(state.AddChannelProducerFor("mixed", "A"), c.mixerExists);
        ChannelMixer* mixer = state.EnsureChannelMixer("mixed");
        ASSERT_EQ(mixer != nullptr, c.mixerExists);
        if (mixer != nullptr) {
            // A batch of one entry that each existing failing mixer must drop whole.
            ProducerDataBatch batch{ProducerData(7, 1, Integer(3))};
            EXPECT_FALSE(mixer->MixProducerData(batch));
            EXPECT_TRUE(batch.empty());
        }
        EXPECT_TRUE(log.Contains(c.message)) << c.message;
    }
}

TEST_F(ChannelMixerPluginTest, MixingAndAbsoluteDataInProcess) {
    // The gain of 2 comes only from the channel's settings, since the mixer's adds nothing but the
    // journal.
    ASSERT_TRUE(LoadManifests("TestMixer", "", R"("gain": 2)"));
    ASSERT_TRUE(state.LoadMixerPlugins());
    Register("A");
    Register("B");
    ASSERT_TRUE(state.AddChannelProducerFor("mixed", "A"));
    ASSERT_TRUE(state.AddChannelProducerFor("mixed", "B"));
    ChannelMixer* mixer = state.EnsureChannelMixer("mixed");
    ASSERT_NE(mixer, nullptr);

    // Two producers merged into one entry: 2 * (10 + 5).
    ProducerDataBatch batch{ProducerData(11, 1, Integer(10)), ProducerData(12, 2, Integer(5))};
    ASSERT_TRUE(mixer->MixProducerData(batch));
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(ValueOf(batch[0]), 30);

    qz::ch::IntegerChannelDataEvent absolute;
    absolute.set_value(100);
    std::shared_ptr<IData> result;
    // Absolute data goes in as a type name plus serialized bytes, with false as the last argument.
    // The expected 130 below is the 100 sent plus the 30 mixed before.
    ASSERT_TRUE(mixer->SetAbsoluteData(result, absolute.GetTypeName(), absolute.SerializeAsString(), false));
    ASSERT_TRUE(result);
    // The wrapping entry's other two fields are zero; it only lets ValueOf read result.
    EXPECT_EQ(ValueOf(ProducerData(0, 0, result)), 130);
    std::string typeName;
    std::string bytes;
    // The type name returned is the full protobuf name of the Integer event.
    ASSERT_TRUE(mixer->GetAbsoluteData(typeName, bytes));
    EXPECT_EQ(typeName, "qz.ch.IntegerChannelDataEvent");
    EXPECT_TRUE(mixer->ResetAbsoluteData());
    // A second reset finds nothing stored and returns false.
    EXPECT_FALSE(mixer->ResetAbsoluteData());  // nothing left to reset
}

}  // namespace
