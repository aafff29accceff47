// The server's model of the world: descriptors from the manifests, registered channels and sparse
// devices, channel mixers and their plug-ins, device and SDK applications, the producer mappings of
// the channels, the processes the server launched and the liveness of the sparse devices. It owns
// all of them, gives out ids (one counter for channels, devices and device applications), tells its
// listeners about every device and channel change and takes everything down at shutdown.
//
// Used on the main thread only; it has no locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "DevicePropertyRegistry.h"
#include "LeftBehindNames.h"
#include "TSYRegistries.h"
#include "TSYStateCallbacks.h"

class Channel;
class ChannelMixer;
class DeviceApplication;
class Process;
class ProxySparseDevice;
class QZSDKApplication;
class TSYManifestProcessor;

class TSYState {
public:
    using ChannelDevicePairs = std::vector<std::pair<std::string, std::string>>;
    using DeviceSet = std::set<ProxySparseDevice*>;

    static constexpr int64_t kDefaultPruneThresholdMs = 5000;
    static constexpr int64_t kDefaultPruneSpinupMs = 7500;
    // How long a device application's sparse device may take to answer a quit request.
    static constexpr int64_t kQuitRequestTimeoutMs = 15000;

    TSYState();
    ~TSYState();
    TSYState(const TSYState&) = delete;
    TSYState& operator=(const TSYState&) = delete;

    // --- start and stop ---

    // Reads every manifest in order and registers what they define. At the first manifest that
    // fails nothing is registered and the result is false.
    bool LoadManifests(const std::vector<std::string>& paths);
    // Starts running: launches the auto-launch device applications and chooses the statistics
    // directories. Always true.
    bool Init();
    bool IsRunning() const { return running; }
    // Loads one plug-in per mixer descriptor; false when any failed (the others are kept).
    bool LoadMixerPlugins();
    // Kills the launched processes, deletes every registered object and stops running. Only acts
    // while running.
    void Shutdown();

    void AddCallbacks(TSYStateCallbacks* callbacks);
    void RemoveCallbacks(TSYStateCallbacks* callbacks);

    // --- registration ---

    // Gives the channel an id (unless it has one) and registers it; the channel stays the
    // device's. Its descriptor is registered by copy when the channel name is new, else it gives
    // its default producer to the registered one.
    int32_t RegisterChannel(ProxySparseDevice* device, Channel* channel);
    bool UnregisterChannel(ProxySparseDevice* device, Channel* channel);
    // Takes the device, gives it an id and registers its channels; 0 for null.
    int32_t RegisterSparseDevice(std::unique_ptr<ProxySparseDevice> device);
    // Unregisters the device's channels and deletes the device.
    bool UnregisterSparseDevice(int32_t id);
    void ReportSparseDeviceInitialized(int32_t id);

    // Takes the application and gives it the next id; 0 for null. An application that already
    // has an id is registered already and keeps it.
    uint32_t RegisterDeviceApplication(std::unique_ptr<DeviceApplication> application);
    bool UnregisterDeviceApplication(int32_t id);
    // Takes the application; its id is its pid. 0 for null.
    uint32_t RegisterQZSDKApplication(std::unique_ptr<QZSDKApplication> application);
    bool UnregisterQZSDKApplication(int32_t id);

    // --- statistics ---

    // With true, makes the statistics directories; false (and collection off) when it cannot.
    bool TryEnableStatsUpdates(bool enable);
    bool IsStatsUpdatesEnabled() const { return statsUpdatesEnabled; }
    // The counter- and timer-statistics file paths chosen when the device registered.
    bool GetSparseDeviceStatsPaths(int32_t id, std::pair<std::string, std::string>& paths) const;
    const std::string& GetStatsDirectory() const { return statsDirectory; }
    const std::string& GetRunDirectory() const { return runDirectory; }

    void GetQZSDKCompatibilityVersion(int32_t& major, int32_t& minor, int32_t& patch, int32_t& build) const;
    void SetQZSDKCompatibilityVersion(int32_t major, int32_t minor, int32_t patch, int32_t build);

    // --- producer mappings and mixers ---

    // The producer channel ids mapped to the channel; empty for an unmapped name.
    const std::vector<int32_t>& GetChannelProducers(const std::string& channelName) const;
    // Replaces the channel's producers. Refused (false, nothing changes) when a channel without
    // mixer would get two or more, or when the channel's mixer cannot be had.
    bool SetChannelProducers(const std::string& channelName, const std::vector<int32_t>& producers);
    bool AddChannelProducerFor(const std::string& channelName, const std::string& deviceName);
    bool RemoveChannelProducerFor(const std::string& channelName, const std::string& deviceName);
    // Maps the device only when it is registered and open to automatic mapping.
    bool AddDefaultChannelProducer(const std::string& channelName, const std::string& deviceName);
    void BindChannelMappings(const ChannelDevicePairs& pairs);
    // Binds the default producers named in the channel manifests.
    void BindDefaultChannelMappings();
    const ChannelDevicePairs& GetDefaultChannelMappings() const { return defaultChannelMappings; }
    void ClearChannelMappings();
    ChannelMixer* EnsureChannelMixer(const std::string& channelName);
    std::unique_ptr<ChannelMixer> CreateChannelMixer(const std::string& channelName, const std::string& mixerName,
                                                     const ConfigurationSettingsMap& settings);
    bool HasChannelMixer(const std::string& channelName) const;
    std::vector<Channel*> FindProducerChannels(const std::string& channelName) const;
    std::vector<Channel*> FindObserverChannels(const std::string& channelName) const;
    ProxySparseDevice* GetSparseDeviceByChannel(int32_t channelId) const;
    ProxySparseDevice* GetSparseDeviceByName(const std::string& name) const;
    DeviceSet GetSparseDevicesForChannels(const std::vector<int32_t>& channelIds) const;
    // Rebuilds the channel-owner map from every registered device. Registration keeps the map up
    // to date channel by channel, so this is only needed after changing a device's channel maps
    // behind the state's back.
    void SyncChannelOwnerMap();

    // --- launched device-application processes ---

    // Starts the application detached with its launch words, the server's logging arguments,
    // "--override-app-label" (the label, else the name), "--app-name" and, when asked,
    // "--no-auto-mapping". The process id, or 0 when it did not start or ended at once.
    // Only an application defined in a manifest is launched.
    uint32_t LaunchDeviceApplication(const DeviceApplicationDescriptor& descriptor, bool noAutoMapping,
                                     const std::string& label);
    // Whether `pid` is a process this server launched that still runs (and so still owns its id).
    bool IsLaunchedProcess(uint32_t pid) const;
    // The handle the launch gave for that process, while it still runs; null otherwise.
    std::shared_ptr<Process> FindLaunchedProcess(uint32_t pid) const;
    void QueueDeviceApplicationKill(int32_t id);
    // Main-loop step: kills the applications queued since the last pass.
    void KillPendingDeviceApplications();
    bool HasPendingDeviceApplicationKills() const { return !pendingKills.empty(); }
    // Asks one of the application's sparse devices to quit it, else kills its process when this
    // server launched it (any other process is never signalled).
    void KillDeviceApplication(DeviceApplication* application);
    void AwaitProcessExit(uint32_t pid);
    // Main-loop step: collects ended children and forgets awaited processes that have ended.
    void FinalizeExitedProcesses();
    void CleanupLaunchedProcesses();

    // --- sparse-device liveness and pruning ---

    // Negative values are ignored; a threshold of 0 turns pruning off.
    void SetPruneThreshold(int32_t milliseconds);
    void SetPruneSpinup(int32_t milliseconds);
    int64_t GetPruneThreshold() const { return pruneThresholdMs; }
    int64_t GetPruneSpinup() const { return pruneSpinupMs; }
    void UpdateSparseDeviceHeartbeat(int32_t id);
    bool IsSparseDeviceActive(int32_t id) const;
    // The main loop read no hellos for `stalledNs` while it was held up: moves every device's
    // heartbeat and creation time on by that much (never past now), so that the hold-up does
    // not count as the devices' silence.
    void ExcuseStall(int64_t stalledNs);
    // Whether the application owning the device can no longer vouch for it. The two sets are
    // shared by the devices of one pruning pass, so each process is examined once per pass.
    bool IsSparseDeviceOwnerGone(ProxySparseDevice* device, std::set<int32_t>& examined, std::set<int32_t>& living);
    // Main-loop step: unregisters silent devices whose owner is gone.
    void PruneSparseDevices();

    // --- registries ---

    DeviceApplicationDescriptorRegistry& GetDeviceApplicationDescriptorRegistry() { return deviceApplicationDescriptors; }
    ChannelDescriptorRegistry& GetChannelDescriptorRegistry() { return channelDescriptors; }
    SparseDeviceDescriptorRegistry& GetSparseDeviceDescriptorRegistry() { return sparseDeviceDescriptors; }
    ChannelMixerDescriptorRegistry& GetChannelMixerDescriptorRegistry() { return channelMixerDescriptors; }
    ChannelMixerPluginRegistry& GetChannelMixerPluginRegistry() { return channelMixerPlugins; }
    ChannelRegistry& GetChannelRegistry() { return channels; }
    SparseDeviceRegistry& GetSparseDeviceRegistry() { return sparseDevices; }
    ChannelMixerRegistry& GetChannelMixerRegistry() { return channelMixers; }
    DeviceApplicationRegistry& GetDeviceApplicationRegistry() { return deviceApplications; }
    QZSDKApplicationRegistry& GetQZSDKApplicationRegistry() { return qzsdkApplications; }
    DevicePropertyRegistry& GetDevicePropertyRegistry() { return *deviceProperties; }
    const std::vector<std::string>& GetPluginSearchDirectories() const { return pluginSearchDirectories; }

private:
    // Deletes every registered object, users before what they point at.
    void DeleteRegisteredObjects();
    std::vector<TSYStateCallbacks*> ListenersSnapshot() const { return listeners; }
    // The channel-owner map, kept channel by channel as SyncChannelOwnerMap would rebuild it: a
    // channel has an owner while a registered device holds it in one of its channel maps. A
    // rebuild per channel made registering and unregistering N channels cost N squared.
    void UpdateChannelOwner(ProxySparseDevice* device, Channel* channel);
    void AddChannelOwners(ProxySparseDevice* device);
    void RemoveChannelOwners(ProxySparseDevice* device);
    static int64_t NowNanoseconds();
    // Forgets the oldest descriptors kept after their owners left, beyond kKeptLeftBehind of
    // each kind; what a registered channel, device or application still uses stays.
    void ForgetLeftBehind();

    std::unique_ptr<TSYManifestProcessor> manifestProcessor;
    std::vector<std::string> pluginSearchDirectories;

    DeviceApplicationDescriptorRegistry deviceApplicationDescriptors;
    ChannelDescriptorRegistry channelDescriptors;
    SparseDeviceDescriptorRegistry sparseDeviceDescriptors;
    ChannelMixerDescriptorRegistry channelMixerDescriptors;
    ChannelMixerPluginRegistry channelMixerPlugins;
    ChannelRegistry channels;
    SparseDeviceRegistry sparseDevices;
    ChannelMixerRegistry channelMixers;

    std::unique_ptr<DevicePropertyRegistry> deviceProperties;

    ChannelDevicePairs defaultChannelMappings;
    std::unordered_map<std::string, std::vector<int32_t>> channelProducers;
    std::map<int32_t, int32_t> channelOwners;
    // Registered devices by descriptor name, so that looking a device up by name does not walk
    // every device (mapping requests do it once per pair).
    std::unordered_map<std::string, std::vector<ProxySparseDevice*>> devicesByName;

    DeviceApplicationRegistry deviceApplications;
    QZSDKApplicationRegistry qzsdkApplications;

    // Held by the handles their launch gave, until they ended and no application record needs
    // them any more: a process id that was reused meanwhile never reaches another program.
    std::map<uint32_t, std::shared_ptr<Process>> launchedProcesses;
    std::map<uint32_t, std::shared_ptr<Process>> processesAwaitingExit;
    std::set<int32_t> pendingKills;

    std::unordered_map<int32_t, int64_t> creationTimes;
    std::unordered_map<int32_t, int64_t> heartbeatTimes;

    std::unordered_map<int32_t, std::pair<std::string, std::string>> statsPaths;
    std::string statsDirectory;
    std::string runDirectory;

    std::vector<TSYStateCallbacks*> listeners;

    // Descriptors that clients made (of channels, devices, applications that registered
    // themselves) stay registered after their owner left, for when it comes back; at most this
    // many of each kind, the most recently left.
    static constexpr size_t kKeptLeftBehind = 1024;
    LeftBehindNames leftChannels{kKeptLeftBehind};
    LeftBehindNames leftDevices{kKeptLeftBehind};
    LeftBehindNames leftApplications{kKeptLeftBehind};
    // Channels the manifests describe are never forgotten.
    std::unordered_set<std::string> manifestChannelNames;

    int32_t nextId = 1;
    bool running = false;
    bool statsUpdatesEnabled = false;
    int32_t qzsdkCompatibility[4] = {0, 23, 0, 7};
    int64_t pruneSpinupMs = kDefaultPruneSpinupMs;
    int64_t pruneThresholdMs = kDefaultPruneThresholdMs;
};
