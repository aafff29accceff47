/*
 * Holds the server's shared registries: sparse devices and their channels, device and SDK
 * applications, mixers and their plug-ins, and the descriptors these point at. The descriptors are
 * loaded from manifests or left by registrations. Devices, channels and device applications draw
 * their ids from one counter, nextId, so an id names a single object across these kinds; SDK
 * applications are keyed by process id instead. Device and channel registrations tell the
 * listeners, and names that leave are tracked so that ForgetLeftBehind can drop descriptors
 * nothing uses any more. Shutdown and the destructor delete users before what they point at.
 */
#include "TSYState.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <unordered_set>

#include "Channel.h"
#include "ChannelMixer.h"
#include "ChannelMixerPlugin.h"
#include "DeviceApplication.h"
#include "Directories.h"
#include "ExecutableUtils.h"
#include "FileUtils.h"
#include "Log.h"
#include "Process.h"
#include "ProxySparseDevice.h"
#include "QZSDKApplication.h"
#include "TSYManifestProcessor.h"

namespace {

// Registers an item the caller owns. The registry keeps it unless its merge hook settled the key
// with the item already there; whatever the registry does not keep is freed here.
template <typename Registry, typename Key, typename T>
void RegisterOwned(Registry& registry, const Key& key, std::unique_ptr<T> item) {
    // displaced is freed when this function returns. Example: when the registry keeps an item
    // already under the key, Find returns that item rather than raw, so item still owns raw and
    // frees it on return.
    T* raw = item.get();
    std::unique_ptr<T> displaced = registry.Register(key, raw);
    if (registry.Find(key) == raw) {
        item.release();
    }
}

// Registers an item that stays with someone else: a displaced entry is not ours to free.
template <typename Registry, typename Key, typename T>
void RegisterBorrowed(Registry& registry, const Key& key, T* item) {
    // The release hands any displaced pointer back without freeing it.
    registry.Register(key, item).release();
}

std::string LocalTime(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm local = {};
    localtime_r(&now, &local);
    char text[64];
    // strftime returns 0 when the text would not fit in 64 bytes, which makes the result empty.
    size_t length = std::strftime(text, sizeof(text), format, &local);
    return std::string(text, length);
}

// A device name (chosen by the client that registers it) becomes part of a file name in the run
// directory: only letters, digits, '-', '_' and '.' pass, and it never is "." or "..".
std::string FileNamePart(const std::string& name) {
    // Example: "my dev/1" becomes "my_dev_1", an empty name becomes "_", and ".." becomes "__".
    std::string part = name;
    for (char& c : part) {
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
        if (!safe) {
            c = '_';
        }
    }
    if (part.empty()) {
        part = "_";
    } else if (part == "." || part == "..") {
        part.assign(part.size(), '_');
    }
    return part;
}

bool EnsureDirectory(const std::string& path) {
    // Success needs MakeDirectory to report success and the path to be a directory afterwards.
    return MakeDirectory(path, 0700) && IsDirectory(path);
}

}  // namespace

// The plug-in search starts with the executable's own directory.
TSYState::TSYState()
    : manifestProcessor(std::make_unique<TSYManifestProcessor>()),
      pluginSearchDirectories{GetExecutableDirectory()},
      deviceProperties(std::make_unique<DevicePropertyRegistry>()) {}

TSYState::~TSYState() {
    // Shutdown acts only once Init has set running; the second call deletes whatever a state that
    // never ran still holds.
    Shutdown();
    DeleteRegisteredObjects();
}

int64_t TSYState::NowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool TSYState::LoadManifests(const std::vector<std::string>& paths) {
    // A failing manifest stops the load before anything is registered. Descriptors are taken from
    // the processor only after every path has succeeded, and Reset drops what the earlier paths
    // produced.
    for (const std::string& path : paths) {
        if (!manifestProcessor->ProcessManifest(path)) {
            QZLOG_ERROR("Failed to load manifest %s", path.c_str());
            manifestProcessor->Reset();
            return false;
        }
    }
    QZLOG_VERBOSE("Manifests Loaded");
    for (auto& descriptor : manifestProcessor->GetDeviceApplicationDescriptors()) {
        std::string name = descriptor->ApplicationName;
        // The name is read before std::move empties descriptor.
        RegisterOwned(deviceApplicationDescriptors, name, std::move(descriptor));
    }
    QZLOG_VERBOSE("Application Descriptors Registered");
    for (auto& descriptor : manifestProcessor->GetChannelDescriptors()) {
        std::string name = descriptor->ChannelName;
        // Manifest channel names are recorded so that ForgetLeftBehind never drops their
        // descriptors.
        manifestChannelNames.insert(name);
        RegisterOwned(channelDescriptors, name, std::move(descriptor));
    }
    QZLOG_VERBOSE("Channel Descriptors Registered");
    for (auto& descriptor : manifestProcessor->GetChannelMixerDescriptors()) {
        std::string name = descriptor->Name;
        RegisterOwned(channelMixerDescriptors, name, std::move(descriptor));
    }
    QZLOG_VERBOSE("Channel Mixer Descriptors Registered");
    defaultChannelMappings = manifestProcessor->GetDefaultChannelMappings();
    deviceProperties = manifestProcessor->TakeDevicePropertyRegistry();
    manifestProcessor->Reset();
    return true;
}

bool TSYState::Init() {
    running = true;
    for (DeviceApplicationDescriptor* descriptor : deviceApplicationDescriptors.Values()) {
        if (descriptor->AutoLaunch) {
            QZLOG_INFO("Device App %s set to auto launch, launching", descriptor->ApplicationName.c_str());
            LaunchDeviceApplication(*descriptor, false, "");
        }
    }
    // Only the paths are set here; TryEnableStatsUpdates creates the directories when stats are
    // turned on. The run directory is "TSY-" followed by the process id and the local date and
    // time, so each run writes to a directory of its own, and it ends in '/' so that file names
    // can be appended.
    statsDirectory = GetConfigDirectory() + "stats";
    std::string runName = "TSY-" + std::to_string(GetCurrentPid()) + "-" + LocalTime("%Y%m%d--%H%M%S");
    runDirectory = statsDirectory + "/" + runName + "/";
    return true;
}

bool TSYState::LoadMixerPlugins() {
    bool allLoaded = true;
    // A plug-in that fails Init is freed and skipped, the rest still load, and the result is false
    // if any one failed.
    for (ChannelMixerDescriptor* descriptor : channelMixerDescriptors.Values()) {
        auto plugin = std::make_unique<ChannelMixerPlugin>(descriptor, pluginSearchDirectories);
        if (!plugin->Init()) {
            QZLOG_ERROR("Failed to initialize mixer plugin for %s", descriptor->Name.c_str());
            allLoaded = false;
            continue;
        }
        RegisterOwned(channelMixerPlugins, descriptor->Name, std::move(plugin));
    }
    return allLoaded;
}

void TSYState::Shutdown() {
    if (!running) {
        return;
    }
    CleanupLaunchedProcesses();
    DeleteRegisteredObjects();
    running = false;
}

void TSYState::DeleteRegisteredObjects() {
    // The channels belong to their devices: the registry only forgets them.
    channels = ChannelRegistry();
    channelProducers.clear();
    channelOwners.clear();
    devicesByName.clear();
    // Users before what they point at: devices (with their channels) point at device
    // descriptors, mixers at their plug-ins, plug-ins at mixer descriptors.
    sparseDevices.DeleteAll();
    channelMixers.DeleteAll();
    channelMixerPlugins.DeleteAll();
    deviceApplications.DeleteAll();
    qzsdkApplications.DeleteAll();
    sparseDeviceDescriptors.DeleteAll();
    channelDescriptors.DeleteAll();
    channelMixerDescriptors.DeleteAll();
    deviceApplicationDescriptors.DeleteAll();
    creationTimes.clear();
    heartbeatTimes.clear();
    statsPaths.clear();
    pendingKills.clear();
}

void TSYState::AddCallbacks(TSYStateCallbacks* callbacks) {
    // A listener already present is not added again, so each one hears an event once.
    for (TSYStateCallbacks* listener : listeners) {
        if (listener == callbacks) {
            return;
        }
    }
    listeners.push_back(callbacks);
}

void TSYState::RemoveCallbacks(TSYStateCallbacks* callbacks) {
    for (auto it = listeners.begin(); it != listeners.end(); ++it) {
        // It stops at the first match, since AddCallbacks keeps the list free of duplicates.
        if (*it == callbacks) {
            listeners.erase(it);
            return;
        }
    }
}

int32_t TSYState::RegisterChannel(ProxySparseDevice* device, Channel* channel) {
    // A channel that already has an id is registered already: its id is returned, with no second
    // notice to the listeners. DoRegisterChannel relies on this for a duplicate name.
    if (channel->GetChannelId() != 0) {
        return channel->GetChannelId();
    }
    if (const ChannelDescriptor* descriptor = channel->GetDescriptor()) {
        // The registry keeps a descriptor of its own, so that it never points into a channel
        // that its device deletes.
        RegisterOwned(channelDescriptors, descriptor->ChannelName, std::make_unique<ChannelDescriptor>(*descriptor));
        leftChannels.Returned(descriptor->ChannelName);
    }
    int32_t id = nextId++;
    channel->SetChannelId(id);
    RegisterBorrowed(channels, id, channel);
    UpdateChannelOwner(device, channel);
    for (TSYStateCallbacks* listener : ListenersSnapshot()) {
        listener->OnChannelRegistered(device, channel);
    }
    return id;
}

int32_t TSYState::RegisterSparseDevice(std::unique_ptr<ProxySparseDevice> device) {
    if (!device) {
        return 0;
    }
    ProxySparseDevice* raw = device.get();
    // The device takes its id before its channels register, so RegisterChannel and the listeners
    // see it with that id. The channels it holds are announced before the device itself.
    int32_t id = nextId++;
    raw->SetDeviceId(id);
    for (auto& entry : raw->GetProducerChannels()) {
        RegisterChannel(raw, entry.second.get());
    }
    for (auto& entry : raw->GetObserverChannels()) {
        RegisterChannel(raw, entry.second.get());
    }
    RegisterOwned(sparseDevices, id, std::move(device));
    // Several devices can share a name; devicesByName keeps all of them, and the name counts as
    // present until the last of them leaves.
    devicesByName[raw->GetDescriptor()->name].push_back(raw);
    leftDevices.Returned(raw->GetDescriptor()->name);
    AddChannelOwners(raw);
    creationTimes[id] = NowNanoseconds();
    // Example: a device named "my dev" registered at 14:03:05 gets runDirectory plus
    // "my_dev-140305-counter-stats.log", and the matching timer file.
    std::string prefix = runDirectory + FileNamePart(raw->GetDescriptor()->name) + "-" + LocalTime("%H%M%S");
    statsPaths[id] = {prefix + "-counter-stats.log", prefix + "-timer-stats.log"};
    for (TSYStateCallbacks* listener : ListenersSnapshot()) {
        listener->OnDeviceRegistered(raw);
    }
    return id;
}

bool TSYState::UnregisterChannel(ProxySparseDevice* device, Channel* channel) {
    int32_t id = channel->GetChannelId();
    // Taking the id out of the producer list first keeps a departing producer channel from staying
    // mapped under its name.
    if (channel->GetRole() == qz::ch::CHANNEL_ROLE_PRODUCER && channel->GetDescriptor() != nullptr) {
        const std::string& name = channel->GetDescriptor()->ChannelName;
        std::vector<int32_t> producers = GetChannelProducers(name);
        for (auto it = producers.begin(); it != producers.end(); ++it) {
            if (*it == id) {
                producers.erase(it);
                SetChannelProducers(name, producers);
                break;
            }
        }
    }
    // UpdateChannelOwner runs whether or not the registry held the id. Only a channel the registry
    // actually held is announced to the listeners.
    if (id != 0 && channels.Unregister(id) != nullptr) {
        UpdateChannelOwner(device, channel);
        for (TSYStateCallbacks* listener : ListenersSnapshot()) {
            listener->OnChannelUnregistered(device, channel);
        }
        if (channel->GetDescriptor() != nullptr) {
            // The name is reported as left only after the listeners have run, and ForgetLeftBehind
            // may then drop its descriptor if nothing else uses it.
            leftChannels.Left(channel->GetDescriptor()->ChannelName);
            ForgetLeftBehind();
        }
        return true;
    }
    UpdateChannelOwner(device, channel);
    QZLOG_WARNING("Attempting to Unregister a channel that is not registered with the TSY - ignoring unregister");
    return false;
}

bool TSYState::UnregisterSparseDevice(int32_t id) {
    ProxySparseDevice* device = sparseDevices.Find(id);
    if (device == nullptr) {
        return false;
    }
    // Channels go first, while the device is still registered. Listeners then hear of the device
    // leaving before it is taken out of the registry and deleted.
    for (auto& entry : device->GetProducerChannels()) {
        UnregisterChannel(device, entry.second.get());
    }
    for (auto& entry : device->GetObserverChannels()) {
        UnregisterChannel(device, entry.second.get());
    }
    for (TSYStateCallbacks* listener : ListenersSnapshot()) {
        listener->OnDeviceUnregistered(device);
    }
    std::unique_ptr<ProxySparseDevice> doomed(sparseDevices.Unregister(id));
    RemoveChannelOwners(doomed.get());
    auto named = devicesByName.find(doomed->GetDescriptor()->name);
    if (named != devicesByName.end()) {
        std::vector<ProxySparseDevice*>& sameName = named->second;
        sameName.erase(std::remove(sameName.begin(), sameName.end(), doomed.get()), sameName.end());
        // The name is reported as left only when the last device of that name goes.
        if (sameName.empty()) {
            devicesByName.erase(named);
            leftDevices.Left(doomed->GetDescriptor()->name);
        }
    }
    // The device is deleted before ForgetLeftBehind runs, so its descriptor is never dropped while
    // the device still points at it.
    doomed.reset();
    creationTimes.erase(id);
    heartbeatTimes.erase(id);
    statsPaths.erase(id);
    ForgetLeftBehind();
    return true;
}

void TSYState::ReportSparseDeviceInitialized(int32_t id) {
    // An unknown id is ignored without any error.
    ProxySparseDevice* device = sparseDevices.Find(id);
    if (device == nullptr) {
        return;
    }
    device->SetInitialized();
    for (TSYStateCallbacks* listener : ListenersSnapshot()) {
        listener->OnDeviceInitialized(device);
    }
}

uint32_t TSYState::RegisterDeviceApplication(std::unique_ptr<DeviceApplication> application) {
    if (!application) {
        return 0;
    }
    uint32_t existing = application->GetId();
    // Registering an object the registry already holds returns its id unchanged. Without the
    // release, the unique_ptr would free an object the registry still owns.
    if (existing != 0 && deviceApplications.Find(static_cast<int32_t>(existing)) == application.get()) {
        application.release();  // already the registry's
        return existing;
    }
    int32_t id = nextId++;
    application->SetId(static_cast<uint32_t>(id));
    leftApplications.Returned(application->GetDescriptor().ApplicationName);
    RegisterOwned(deviceApplications, id, std::move(application));
    return static_cast<uint32_t>(id);
}

bool TSYState::UnregisterDeviceApplication(int32_t id) {
    DeviceApplication* application = deviceApplications.Find(id);
    if (application == nullptr) {
        return false;
    }
    if (application->GetPid() > 0) {
        // The launched-process entry is erased only when it holds this application's own process,
        // so an entry of another process under the same pid stays.
        auto launched = launchedProcesses.find(static_cast<uint32_t>(application->GetPid()));
        if (launched != launchedProcesses.end() && launched->second == application->GetProcess()) {
            launchedProcesses.erase(launched);
        }
    }
    std::unique_ptr<DeviceApplication> doomed(deviceApplications.Unregister(id));
    const std::string& name = doomed->GetDescriptor().ApplicationName;
    const DeviceApplicationDescriptor* descriptor = deviceApplicationDescriptors.Find(name);
    // Only a descriptor that did not come from a manifest, and only once no other application of
    // the name remains, is reported as left.
    if (descriptor != nullptr && !descriptor->FromManifest &&
        deviceApplications.FindFirst([&](DeviceApplication* other) { return other->GetDescriptor().ApplicationName == name; }) ==
            nullptr) {
        leftApplications.Left(name);
        ForgetLeftBehind();
    }
    return true;
}

void TSYState::ForgetLeftBehind() {
    // Names come from each tracker's TakeOverflow, and each one is checked again against what is
    // registered right now before anything is dropped.
    std::vector<std::string> channelNames = leftChannels.TakeOverflow();
    if (!channelNames.empty()) {
        std::unordered_set<std::string> inUse;
        for (Channel* channel : channels.Values()) {
            if (channel->GetDescriptor() != nullptr) {
                inUse.insert(channel->GetDescriptor()->ChannelName);
            }
        }
        for (const std::string& name : channelNames) {
            // A channel name stays while a registered channel uses it, a manifest declared it or a
            // mixer carries it. Its producer entry goes only when empty, so a mapping that still
            // names producers survives.
            if (inUse.count(name) != 0 || manifestChannelNames.count(name) != 0 || channelMixers.Find(name) != nullptr) {
                continue;
            }
            std::unique_ptr<ChannelDescriptor> forgotten(channelDescriptors.Unregister(name));
            auto producers = channelProducers.find(name);
            if (producers != channelProducers.end() && producers->second.empty()) {
                channelProducers.erase(producers);
            }
        }
    }
    for (const std::string& name : leftDevices.TakeOverflow()) {
        // A device descriptor is dropped only while no device of that name is registered.
        if (devicesByName.count(name) == 0) {
            std::unique_ptr<SparseDeviceDescriptor> forgotten(sparseDeviceDescriptors.Unregister(name));
        }
    }
    for (const std::string& name : leftApplications.TakeOverflow()) {
        const DeviceApplicationDescriptor* descriptor = deviceApplicationDescriptors.Find(name);
        const bool inUse = deviceApplications.FindFirst([&](DeviceApplication* application) {
                               return application->GetDescriptor().ApplicationName == name;
                           }) != nullptr;
        if (descriptor != nullptr && !descriptor->FromManifest && !inUse) {
            std::unique_ptr<DeviceApplicationDescriptor> forgotten(deviceApplicationDescriptors.Unregister(name));
        }
    }
}

uint32_t TSYState::RegisterQZSDKApplication(std::unique_ptr<QZSDKApplication> application) {
    if (!application) {
        return 0;
    }
    uint32_t existing = application->GetId();
    if (existing != 0 && qzsdkApplications.Find(static_cast<int32_t>(existing)) == application.get()) {
        application.release();  // already the registry's
        return existing;
    }
    // SDK applications are keyed by process id rather than by nextId, so their ids are not drawn
    // from the counter the other kinds share.
    int32_t id = application->GetPid();
    application->SetId(static_cast<uint32_t>(id));
    RegisterOwned(qzsdkApplications, id, std::move(application));
    return static_cast<uint32_t>(id);
}

bool TSYState::UnregisterQZSDKApplication(int32_t id) {
    // The unique_ptr frees the removed application; an unknown id gives null and so false.
    std::unique_ptr<QZSDKApplication> doomed(qzsdkApplications.Unregister(id));
    return doomed != nullptr;
}

bool TSYState::TryEnableStatsUpdates(bool enable) {
    // The flag is set first, so disabling always succeeds. Enabling is undone if either directory
    // cannot be made.
    statsUpdatesEnabled = enable;
    if (!enable) {
        return true;
    }
    if (!EnsureDirectory(statsDirectory) || !EnsureDirectory(runDirectory)) {
        statsUpdatesEnabled = false;
        QZLOG_ERROR("Unable to create stats directories. Automatic stats collection disabled.");
        return false;
    }
    return true;
}

bool TSYState::GetSparseDeviceStatsPaths(int32_t id, std::pair<std::string, std::string>& paths) const {
    auto found = statsPaths.find(id);
    if (found == statsPaths.end()) {
        return false;
    }
    paths = found->second;
    return true;
}

void TSYState::GetQZSDKCompatibilityVersion(int32_t& major, int32_t& minor, int32_t& patch, int32_t& build) const {
    // The four parts are kept in the order major, minor, patch, build.
    major = qzsdkCompatibility[0];
    minor = qzsdkCompatibility[1];
    patch = qzsdkCompatibility[2];
    build = qzsdkCompatibility[3];
}

void TSYState::SetQZSDKCompatibilityVersion(int32_t major, int32_t minor, int32_t patch, int32_t build) {
    qzsdkCompatibility[0] = major;
    qzsdkCompatibility[1] = minor;
    qzsdkCompatibility[2] = patch;
    qzsdkCompatibility[3] = build;
}
