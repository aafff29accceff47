// A channel mixer for Integer channels, built as a plug-in library from the plug-in interface
// headers alone. Compile definitions make its broken variants (see CMakeLists.txt).
//
// The rule: it keeps the latest value of every producing device and turns each batch into one
// entry whose value is absolute + gain * (the sum, or with mode "max" the largest, of those
// values). The absolute value is set, merged (added) and reset by clients.
//
// Settings (the names are read from each setting's `name` field, not from the map key):
//   gain     integer, default 1
//   mode     "sum" (default), "max", or "pass": batches go through unchanged (for benchmarks)
//   absolute "none" makes GetAbsoluteData report no support
//   fail     "create": create returns null; "initialize": Initialize returns false;
//            "throw": MixProducerData throws; "type": MixProducerData yields Vec3 data
//   journal  a file that gets one line per thing the mixer was told, for tests to read
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChannelMixerPluginInterface.h"
#include "ConfigurationSettings.h"
#include "Log.h"
#include "ProtoMessageDataTemplate.h"
#include "channels.pb.h"

namespace {

using IntegerData = ProtoMessageDataTemplate<qz::ch::IntegerChannelDataEvent>;

std::shared_ptr<IData> MakeInteger(int64_t value) {
    qz::ch::IntegerChannelDataEvent event;
    event.set_value(static_cast<int32_t>(value));
    return std::make_shared<IntegerData>(std::move(event));
}

class TestMixer : public IChannelMixer, public IChannelMixerListener {
public:
    TestMixer(const std::string& mixerName, const std::string& channelName, const ConfigurationSettingsMap& settings,
              IChannelMixerServerInterface* server)
        : channelName(channelName), server(server) {
        for (const auto& entry : settings) {
            const qz::cfg::ConfigurationSetting& setting = entry.second;
            const std::string& name = setting.name();
            if (name == "gain" && setting.value().has_integer()) gain = setting.value().integer();
            if (name == "mode" && setting.value().has_string()) mode = setting.value().string();
            if (name == "absolute" && setting.value().has_string()) absoluteSupport = setting.value().string() != "none";
            if (name == "fail" && setting.value().has_string()) fail = setting.value().string();
            if (name == "journal" && setting.value().has_string()) journalPath = setting.value().string();
        }
        Journal("create " + mixerName + " " + channelName);
        for (const auto& entry : settings) {
            if (entry.first != "journal") {
                Journal("setting " + entry.first + " name=" + entry.second.name() + " value=" +
                        ConfigurationSettingToString(entry.second));
            }
        }
    }

    ~TestMixer() { server->RemoveListener(this); }

    bool Failing(const std::string& what) const { return fail == what; }

    bool Initialize() override {
        Journal("initialize");
        if (Failing("initialize")) return false;
        server->AddListener(this);
        server->AddListener(this);  // a second registration changes nothing
        return true;
    }

    void MixProducerData(ProducerDataBatch& batch) override {
        if (Failing("throw")) throw std::runtime_error("test mixer failure");
        if (batch.empty() || mode == "pass") return;
        for (const ProducerData& entry : batch) {
            if (entry.producerChannelId == kAbsoluteDataProducerId) continue;  // already mixed
            std::unique_ptr<google::protobuf::MessageLite> message = entry.data->ToMessage();
            auto* event = dynamic_cast<qz::ch::IntegerChannelDataEvent*>(message.get());
            if (event != nullptr) latest[entry.producerDeviceId] = event->value();
        }
        ProducerData mixed(batch.back().producerChannelId, batch.back().producerDeviceId, MakeInteger(Value()));
        if (Failing("type")) {
            qz::ch::Vec3ChannelDataEvent vec3;
            vec3.set_x(1);
            vec3.set_y(2);
            vec3.set_z(3);
            mixed.data = std::make_shared<ProtoMessageDataTemplate<qz::ch::Vec3ChannelDataEvent>>(std::move(vec3));
        }
        batch.assign(1, mixed);
    }

    void SetAbsoluteData(std::shared_ptr<IData>& result, const std::string& typeName, const std::string& data,
                         bool merge) override {
        qz::ch::IntegerChannelDataEvent event;
        if (typeName != event.GetTypeName() || !event.ParsePartialFromString(data)) {
            QZLOG_WARNING("TestMixer %s: absolute data of type %s ignored", channelName.c_str(), typeName.c_str());
            return;
        }
        absolute = merge ? absolute + event.value() : event.value();
        hasAbsolute = true;
        Journal("absolute " + std::to_string(absolute) + (merge ? " merged" : " replaced"));
        result = MakeInteger(Value());
    }

    bool GetAbsoluteData(std::string& typeName, std::string& data) override {
        if (!absoluteSupport) return false;
        qz::ch::IntegerChannelDataEvent event;
        event.set_value(static_cast<int32_t>(absolute));
        typeName = event.GetTypeName();
        event.SerializeToString(&data);
        return true;
    }

    bool ResetAbsoluteData() override {
        Journal("reset");
        const bool had = hasAbsolute;
        absolute = 0;
        hasAbsolute = false;
        return had;
    }

    void ProducersGone() override {
        Journal("producers gone");
        latest.clear();
    }

    void ProducerAdded(ChannelMixerProducer producer) override {
        Journal("added #" + std::to_string(Ordinal(producer)) + " of " + std::to_string(server->GetProducers().size()));
    }
    void ProducerRemoved(ChannelMixerProducer producer) override {
        Journal("removed #" + std::to_string(Ordinal(producer)) + " of " +
                std::to_string(server->GetProducers().size()));
    }

private:
    int64_t Value() const {
        int64_t combined = 0;
        for (const auto& value : latest) {
            combined = mode == "max" ? std::max(combined, value.second) : combined + value.second;
        }
        return absolute + gain * combined;
    }

    // Producers are opaque: they are told apart by the order in which the mixer first heard of them.
    size_t Ordinal(ChannelMixerProducer producer) {
        auto found = std::find(seen.begin(), seen.end(), producer);
        if (found != seen.end()) return static_cast<size_t>(found - seen.begin()) + 1;
        seen.push_back(producer);
        return seen.size();
    }

    void Journal(const std::string& line) const {
        QZLOG_VERBOSE("TestMixer %s: %s", channelName.c_str(), line.c_str());
        if (!journalPath.empty()) std::ofstream(journalPath, std::ios::app) << line << "\n";
    }

    std::string channelName;
    IChannelMixerServerInterface* server;
    int64_t gain = 1;
    std::string mode = "sum";
    bool absoluteSupport = true;
    std::string fail;
    std::string journalPath;
    std::map<int32_t, int64_t> latest;
    int64_t absolute = 0;
    bool hasAbsolute = false;
    std::vector<ChannelMixerProducer> seen;
};

int32_t Version() {
#ifdef TEST_MIXER_VERSION
    return TEST_MIXER_VERSION;
#else
    return kChannelMixerPluginVersion;
#endif
}

bool InitLogging(int32_t argc, char** argv) {
    // The logger is the server's own; there is nothing to set up, only what came to report.
    QZLOG_INFO("TestMixer initLogging argc=%d argv[0]=%s argv[1]=%s argv[argc]=%s", argc, argv[0],
               argc > 1 ? argv[1] : "", argv[argc] == nullptr ? "null" : "set");
#ifdef TEST_MIXER_REFUSE_LOGGING
    return false;
#else
    return true;
#endif
}

IChannelMixer* Create(const std::string& mixerName, const std::string& channelName,
                      const ConfigurationSettingsMap& settings, IChannelMixerServerInterface* server) {
    auto mixer = std::make_unique<TestMixer>(mixerName, channelName, settings, server);
    if (mixer->Failing("create")) return nullptr;
    return mixer.release();
}

void Destroy(IChannelMixer* mixer) { delete static_cast<TestMixer*>(mixer); }

IChannelMixerPluginInterface table = {
#ifdef TEST_MIXER_SIZE
    TEST_MIXER_SIZE,
#else
    sizeof(IChannelMixerPluginInterface),
#endif
    Version,
    InitLogging,
    Create,
#ifdef TEST_MIXER_NO_DESTROY
    nullptr,
#else
    Destroy,
#endif
};

}  // namespace

#ifndef TEST_MIXER_NO_EXPORT
CHANNEL_MIXER_PLUGIN_EXPORT const IChannelMixerPluginInterface* GetChannelMixerPluginInterface() {
#ifdef TEST_MIXER_NULL_TABLE
    return nullptr;
#else
    return &table;
#endif
}
#endif
