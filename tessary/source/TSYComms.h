// The comms hub: where the server meets the messaging transport. It registers the running server
// in the per-user server registry, opens the request/reply socket and the event sockets, owns the
// channel factory and the request handlers, serves the main loop's messaging steps (heartbeat,
// requests, data events, purges) and unregisters the server when it stops.
//
// The server's own address is the one its request socket is really bound to: when the port it was
// given is taken and the transport binds another, that other one is what the registry, the
// heartbeat and the events name.
//
// Used on the main thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "AMessageContext.h"
#include "AMessagePipeEventListener.h"
#include "AMessagePipeEventSender.h"
#include "AMessagePipeRequestReply.h"
#include "ACommandHandler.h"
#include "DataEventRouter.h"
#include "ProducerData.h"
#include "LoopRetries.h"
#include "RemoteDeviceWork.h"
#include "SharedMemoryManager.h"
#include "ServerDescriptor.h"

class ChannelFactory;
class DeviceApplication;
class QZSDKApplication;
class RemoteDeviceHandler;
class ServerRegistry;
class SocketServerClient;
class TSYState;

class TSYComms {
public:
    static constexpr int32_t kProtocolVersion = 12;
    static constexpr int64_t kHeartbeatPeriodMs = 150;
    static constexpr int64_t kRegistryCheckPeriodMs = 1000;
    static constexpr int64_t kHelloPeriodMs = 250;
    static constexpr int64_t kLocalPurgePeriodMs = 500;
    static constexpr int64_t kRemotePurgePeriodMs = 3000;
    static constexpr int64_t kSDKPurgePeriodMs = 500;
    // The text of every hello event.
    static constexpr const char* kHelloText = "TSY hello";
    // Requests above this size are refused: eight times the largest legitimate one, the
    // registration of 64,000 channels in one request (about 8 MB).
    static constexpr size_t kMaxRequestBytes = 64 * 1024 * 1024;

    explicit TSYComms(TSYState* state);
    ~TSYComms();
    TSYComms(const TSYComms&) = delete;
    TSYComms& operator=(const TSYComms&) = delete;

    // Registers the server under `name` at the context's address (refusing when a live server
    // holds that name or address), opens its sockets and sets up the request handlers.
    bool Init(AMessageContext* context, const std::string& name);
    // Creates the request handlers and lets them enter their request types in the command map.
    void SetupCommandMap();
    // Publishes the stopping event, tells the devices' applications and removes the server's
    // registry entry when there is one. Runs once; later calls do nothing.
    void Shutdown();

    // --- main-loop steps ---

    // A heartbeat every 150 ms; every second, registers the server again when its entry is gone.
    bool SendHeartbeatUpdate();
    // The hello event every 250 ms.
    bool ReportPeriodicStatus();
    // Hands one waiting request to the handler of its type (or answers it with an error); true
    // when one was received.
    bool ProcessMessages(int64_t timeoutMs);
    // Receives what waits on the data listeners; true when anything was received.
    bool ListenForDataEvents();
    // Purges local device applications whose process ended (every 500 ms) and remote ones that
    // the device-bridge tool finds gone (every 3 s), with their sparse devices.
    void PurgeDeadDeviceApplications();
    void PurgeDeadLocalDeviceApplication(DeviceApplication* application);
    void PurgeDeadRemoteDeviceApplication(DeviceApplication* application);
    // Purges SDK applications whose process ended or that lost their last sparse device.
    void PurgeDeadQZSDKApplications();
    // Unregisters the SDK application and its sparse devices, publishing its unregistered event.
    void RemoveQZSDKApplication(QZSDKApplication* application);
    // Drops the connection to a remote device whose application a purge found dead; `reachable`
    // is false when the bridge no longer lists the device.
    void DropRemoteDevice(const std::string& serial, bool reachable);
    // The loop's wait: returns once a request or a data event waits, `wakeDescriptor` (when
    // not negative) is readable, or `timeoutMs` passed (0: only looks). Nothing is received; the
    // next ListenForDataEvents takes from the listeners this poll found ready.
    void WaitForActivity(int64_t timeoutMs, int wakeDescriptor);
    // How long until the first of the timed steps above (heartbeat, registry check, hello,
    // purges) is due; 0 when one is due already.
    int64_t MillisecondsUntilNextPeriodicStep() const;

    // --- remote devices ---
    //
    // Everything that waits on the device-bridge tool or on a device's socket server runs beside
    // the main loop (see RemoteDeviceWork); the outcome comes back to the main loop, to the
    // callback given, in ApplyRemoteDeviceWork. A callback may run at once, before the call
    // returns, when nothing has to wait.

    using RemoteOutcome = std::function<void(bool success, const std::string& error)>;
    using AddressOutcome = std::function<void(bool success, const MessageAddress& mapped, const std::string& error)>;
    // An AddressOutcome that also tells a pairing refused before it was tried (too much device
    // work queued, the server stopping; the reason in `error`) from one that failed.
    using PairingOutcome =
        std::function<void(bool success, const MessageAddress& mapped, const std::string& error, bool refused)>;

    // Connects the device's socket server (on `port` of the device), announces the server to it
    // and mirrors every portable shared-memory block to it; the error names what failed. After
    // the announce the device is told to let go of its earlier mirrors and of what it still had to
    // let go of, also when it refused the announce: a device still listed after such a failure is
    // given its blocks again by its next FollowBlocks job, unless it no longer answers.
    void ConnectRemoteDevice(const std::string& serial, int32_t port, uint32_t minimumLevel, RemoteOutcome finished);
    // Ends the device's mirrors and its connection; a success also when it was not connected. A
    // device that is not `reachable` is not asked to let go of its blocks. `finished` may be null.
    // `origin` tells a client's request (which may be refused when too much work is queued) from
    // the server's own teardown (which waits its turn).
    void DisconnectRemoteDevice(const std::string& serial, bool reachable, RemoteDeviceWork::Origin origin,
                                RemoteOutcome finished);
    // Tells the devices to let go of mirrors the manager ended, and removes their pairings, each
    // device by its next FollowBlocks job (one that waits its turn already, or one queued now);
    // `finished` (may be null) once every device was told or found gone.
    void LetDevicesGo(std::vector<SharedMemoryManager::ReleasedSync> released, std::function<void()> finished = nullptr);
    // Makes the device's mirrors follow the blocks as they are when its turn comes: mirrors of
    // blocks no longer portable or configured anew end (after their transfer under way), every
    // portable block not mirrored yet is connected. Judged again when it ends: what changed
    // meanwhile is followed by another such job, queued then. `finished` (may be null) gets the
    // blocks the device could not be given, each with its error; under the empty name, why
    // nothing was done (the server stopping). Jobs of one device that wait their turn are one.
    using MirrorFailures = std::map<std::string, std::string>;
    using MirrorOutcome = std::function<void(const MirrorFailures& failures)>;
    void FollowBlocks(const std::string& serial, MirrorOutcome finished);
    // FollowBlocks for every connected device; `finished` once all ended, with all their failures.
    void FollowBlocksEverywhere(MirrorOutcome finished);
    // Runs `work` with the client of the device `serial` beside the main loop; `finished` tells
    // whether the device had a client, or why nothing was run (too much device work queued, the
    // server stopping).
    using RemoteClientOutcome = std::function<void(bool found, const std::string& refusal)>;
    void RunWithRemoteClient(const std::string& serial, std::function<void(SocketServerClient&)> work,
                             RemoteClientOutcome finished);
    // The address to hand to the requester `sender`: `address` itself for one on this machine
    // (empty sender), a device port paired with its port for one on a connected device.
    void MapAddressForRequester(const std::string& sender, const MessageAddress& address, int hostRole,
                                AddressOutcome finished);
    // The local address through which this machine reaches `address`, where a sparse device on
    // the connected device `serial` listens: `address` itself for a device on this machine.
    void MapDeviceAddressToHost(const std::string& serial, const MessageAddress& address, PairingOutcome finished);
    // Ends the remote-device work whose waits ended (main loop).
    void ApplyRemoteDeviceWork();
    // Queues an attempt that is tried again on the main loop's passes, a few milliseconds apart,
    // for at most `timeoutMs` (see LoopRetries); false when too many wait already.
    bool RetryOnLoop(int64_t timeoutMs, LoopRetries::Attempt attempt);
    // Tries again what waits so (main loop).
    void RetryWaitingWork() { loopRetries.RunDue(); }
    RemoteDeviceWork& GetRemoteDeviceWork() { return *remoteWork; }

    // --- events and listeners ---

    // Publishes one server event on the events address.
    bool SendServerEvent(const google::protobuf::MessageLite& event);
    // A listener connected to the logical address "eventListener.<name>.<device id>", which the
    // device binds.
    AMessagePipeEventListener* CreateEventListener(uint32_t deviceId, const std::string& name);
    // The listener on which the device publishes its channel data; the same one when the device
    // asks again. Null when it cannot be made, with the reason in `refusal` when one is given:
    // listeners are bounded, those of ids no registered device has more tightly, so that ids a
    // client makes up cannot take the sockets of real devices.
    AMessagePipeEventListener* CreateDataEventListener(uint32_t deviceId, std::string* refusal = nullptr);
    void RemoveDataEventListeners(uint32_t deviceId);

    // The request/reply pipe to a device's own endpoint, shared by the devices at one address and
    // released through the pipe provider (AMessagePipeProvider::ReleaseSharedPipe) by each of
    // them. Null when it cannot be made: too many devices' pipes, or a transport failure.
    AMessagePipeRequestReply* OpenDevicePipe(const MessageAddress& address);

    // --- channel data ---

    // Mixes (or refuses several producers without a mixer), stores as the channel's latest data
    // and publishes a batch; true when every entry went out.
    bool HandleProducerData(const std::string& channelName, ProducerDataBatch& batch);
    // Publishes the latest data of the channel, or of every channel, again.
    void ResendLatestProducerChannelData(const std::string& channelName);
    void ResendLatestProducerChannelData();
    // Per channel, the data of the last entry of its latest batch.
    std::unordered_map<std::string, std::shared_ptr<IData>> GetLatestProducerChannelData() const;
    // Drops what the device produced from the channel's latest data.
    void RemoveProducerData(const std::string& channelName, int32_t deviceId);
    // Only logs that it is not implemented; nothing calls it.
    void SendInitialDataState();

    // --- accessors ---

    AMessageContext* GetContext() const { return context; }
    RemoteDeviceHandler* GetRemoteDeviceHandler() const;
    const ServerDescriptor& GetServerDescriptor() const { return descriptor; }
    // The address the request socket is bound to; empty before Init opened it.
    const MessageAddress& GetServerAddress() const { return serverAddress; }
    ChannelFactory* GetChannelFactory() const { return channelFactory.get(); }
    // Null until Init made it.
    SharedMemoryManager* GetSharedMemoryManager() const { return sharedMemoryManager.get(); }
    // The handler of an id, or null.
    ACommandHandler* GetCommandHandler(int32_t id) const;
    const CommandMap& GetCommandMap() const { return commandMap; }
    bool IsRegistered() const { return registered; }
    // Whether Shutdown ran: the server is on its way out and no longer announces itself.
    bool IsShutDown() const { return shutDown; }
    AMessagePipeRequestReply* GetReplyServer() const { return replyServer; }
    AMessagePipeEventSender* GetDataEventSender() const { return dataEventSender; }
    AMessagePipeEventSender* GetEventsSender() const { return eventsSender; }
    AMessagePipeEventSender* GetHeartbeatSender() const { return heartbeatSender; }
    AMessagePipeEventListener* GetMemoryListener() const { return memoryListener; }
    uint64_t GetEventsHandled() const { return dataRouter->GetEventsHandled(); }
    DataEventRouter* GetDataEventRouter() const { return dataRouter.get(); }

private:
    // Pairs `address`'s port with a port of the other side: a local port for a device that listens
    // (`deviceListens`), else a device port for a requester on the device.
    void MapDevicePort(const std::string& serial, const MessageAddress& address, int hostRole, bool deviceListens,
                       PairingOutcome finished);
    static int64_t NowNanoseconds();
    static bool Elapsed(int64_t since, int64_t now, int64_t periodMs);

    // Removes the registry entry of this process for the server's address or name, if any.
    void RemoveOwnEntry();
    // Unregisters the sparse devices whose descriptor names the application (device application
    // or SDK application id).
    void UnregisterApplicationDevices(uint32_t deviceApplicationId, uint32_t sdkApplicationId);

    // Answers a request that is too large to be served, without decoding it.
    bool RefuseOversizedRequest(AMessage* request);
    // Ends what the remote-device work does at the stop: the waits under way give up, then every
    // connected device is told to let go of its mirrors, within one device time-out in all.
    void EndRemoteDeviceWork();
    // Removes a remote application a purge found gone, with its sparse devices and its device.
    void RemoveRemoteDeviceApplication(uint32_t id, const std::string& serial, bool listed);

    ServerRegistry* registry;
    ServerDescriptor descriptor;
    MessageAddress serverAddress;
    bool registered = false;
    bool shutDown = false;
    AMessageContext* context = nullptr;
    // The pipes belong to the context's pipe provider.
    AMessagePipeEventSender* heartbeatSender = nullptr;
    AMessagePipeEventListener* memoryListener = nullptr;
    AMessagePipeRequestReply* replyServer = nullptr;
    AMessagePipeEventSender* eventsSender = nullptr;
    AMessagePipeEventSender* dataEventSender = nullptr;
    // The data road: the device's data listeners, the routing and the latest data of channels.
    std::unique_ptr<DataEventRouter> dataRouter;
    int64_t startTime;
    int64_t lastHello;
    int64_t lastHeartbeat;
    int64_t lastRegistryCheck;
    int64_t lastLocalPurge;
    int64_t lastRemotePurge;
    int64_t lastSDKPurge;
    // The count of handled events at the last statistics line.
    uint64_t eventsAtLastStatistics = 0;
    std::unique_ptr<ChannelFactory> channelFactory;
    std::unique_ptr<SharedMemoryManager> sharedMemoryManager;
    std::unique_ptr<ACommandHandler> handlers[ACommandHandler::kHandlerCount];
    CommandMap commandMap;
    TSYState* state;
    // Bounds on the sockets the server makes for devices, from what the process may open: data
    // listeners (of which those of unregistered ids a smaller share) and devices' pipes.
    size_t maxDataListeners = 0;
    size_t maxUnclaimedDataListeners = 0;
    size_t maxDevicePipes = 0;
    std::unique_ptr<RemoteDeviceWork> remoteWork;
    LoopRetries loopRetries;
    // Per device: the FollowBlocks job queued and not prepared yet (later ones join it), and what
    // it wants: every block followed, or only the stray pairings let go.
    struct QueuedFollow {
        bool connect = false;
        std::vector<MirrorOutcome> waiting;
    };
    std::unordered_map<std::string, std::shared_ptr<QueuedFollow>> queuedFollows;
    // Per device: blocks it was given that the server does not mirror to it (configured anew or
    // gone while they were given, deleted, or left to its disconnect): the next FollowBlocks, or
    // its disconnect, tells it to let go of them.
    std::unordered_map<std::string, std::vector<SharedMemoryManager::ReleasedSync>> strayMirrors;
    // Per device: blocks whose transfer under way a FollowBlocks job left to a next mirror that the
    // stop kept it from giving: the stop's disconnect gives the device that mirror once more, so that
    // the transfer is closed through its pairing before the device lets go.
    std::unordered_map<std::string, std::vector<SharedMemoryManager::PlannedBlock>> unpairedOpenMirrors;
    // Per device: raised when the device leaves, for its FollowBlocks job whose waiting part runs,
    // so that it tells the device nothing more (raised on the main loop, read by the job's thread).
    std::unordered_map<std::string, std::shared_ptr<std::atomic<bool>>> followsUnderWay;
    // Per device: its disconnects queued and not prepared yet. A FollowBlocks job prepared
    // meanwhile leaves the device alone: it is about to go.
    std::unordered_map<std::string, size_t> leavingDevices;
    // One disconnect of the device was prepared or refused.
    void StopLeaving(const std::string& serial);
    void PostFollow(const std::string& serial, bool connect, MirrorOutcome finished);
    // Remote applications whose check by the purge is under way.
    std::set<uint32_t> remotePurgesUnderWay;
};
