#include "TSYComms.h"

#include <zmq.h>
#include <zmq.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <new>
#include <set>

#include "AChannelMessage.h"
#include "AMessagePipeProvider.h"
#include "ChannelFactory.h"
#include "FrontendCommandHandler.h"
#include "Log.h"
#include "MessageUtils.h"
#include "Process.h"
#include "ProtocolCommandHandler.h"
#include "ProxySparseDevice.h"
#include "ServerRegistry.h"
#include "SharedMemoryManager.h"
#include "SocketServerClient.h"
#include "RemoteDeviceHandler.h"
#include "StringUtils.h"
#include "TSYDeviceApplicationCommandHandler.h"
#include "TSYQZSDKApplicationCommandHandler.h"
#include "TSYSparseDeviceCommandHandler.h"
#include "TSYState.h"
#include "TessaryUtils.h"
#include "ZMQMessageManager.h"
#include "ZMQMessageBody.h"
#include "ZMQMessagePipeBase.h"
#include "channels.pb.h"
#include "sparsedevicerequests.pb.h"
#include "tsy.pb.h"
#include "tsyevents.pb.h"

namespace {

const uint64_t kRegistryReadTimeoutMs = 5000;
const uint64_t kRegistryTimeoutMs = 3000;
const uint64_t kRegistryCheckTimeoutMs = 50;
const uint64_t kReRegisterTimeoutMs = 1000;
const int64_t kLivenessTimeoutMs = 5000;
const int64_t kNotifyStoppingTimeoutMs = 100;

// How long, once the server's sockets are closed at the end, what it sent last may still take to
// leave: the stopping event, the notices to the devices and the answer to a kill request.
const int kFinalLingerMs = 1000;

void* SocketOf(AMessagePipe* pipe) {
    auto* zmqPipe = dynamic_cast<ZMQMessagePipeBase*>(pipe);
    return zmqPipe != nullptr ? zmqPipe->GetSocketHandle() : nullptr;
}

// Sockets are made to drop what they hold when closed; these last messages must not be.
void KeepPendingOnClose(AMessagePipe* pipe) {
    if (void* socket = SocketOf(pipe)) {
        int linger = kFinalLingerMs;
        zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof(linger));
    }
}

}  // namespace

TSYComms::TSYComms(TSYState* state)
    : registry(&GetServerRegistry()),
      dataRouter(std::make_unique<DataEventRouter>(state)),
      state(state),
      remoteWork(std::make_unique<RemoteDeviceWork>()) {
    startTime = NowNanoseconds();
    lastHello = lastHeartbeat = lastRegistryCheck = startTime;
    lastLocalPurge = lastRemotePurge = lastSDKPurge = startTime;
}

TSYComms::~TSYComms() {
    // Its threads use devices' clients and the manager: they end first.
    remoteWork.reset();
    // Handlers next: they point at the factory's and the hub's parts. The pipes stay with the
    // pipe provider, and a server that was not shut down leaves its registry entry behind.
    for (auto& handler : handlers) {
        handler.reset();
    }
    channelFactory.reset();
    // Stops its watcher before the blocks go.
    sharedMemoryManager.reset();
}

ACommandHandler* TSYComms::GetCommandHandler(int32_t id) const {
    return id >= 0 && id < ACommandHandler::kHandlerCount ? handlers[id].get() : nullptr;
}

int64_t TSYComms::NowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool TSYComms::Elapsed(int64_t since, int64_t now, int64_t periodMs) {
    return now - since > periodMs * 1000000;
}

RemoteDeviceHandler* TSYComms::GetRemoteDeviceHandler() const {
    return context != nullptr ? context->GetPipeProvider()->GetRemoteDeviceHandler() : nullptr;
}

bool TSYComms::Init(AMessageContext* messageContext, const std::string& name) {
    context = messageContext;
    // Each socket made for a device costs about two files (its own and its connection); these
    // shares leave half of what the process may open for clients connecting to the server.
    const size_t sockets = static_cast<size_t>(ZMQMessageManager::MaxSockets());
    maxDataListeners = std::max<size_t>(sockets / 8, 16);
    maxUnclaimedDataListeners = std::max<size_t>(sockets / 16, 8);
    maxDevicePipes = std::max<size_t>(sockets / 8, 16);
    QZLOG_VERBOSE("Registering Server version %d", kProtocolVersion);
    std::vector<ServerDescriptor> servers;
    bool timedOut = false;
    if (!registry->ReadServers(servers, kRegistryReadTimeoutMs, &timedOut) && timedOut) {
        QZLOG_WARNING("Server registry seems to have been left in a stuck state -- recovering");
        registry->Recover();
    }
    const std::string addressText = context->GetAddress().ToString();
    ServerDescriptor existing;
    bool found = registry->FindServerByName(name, existing, kRegistryTimeoutMs) ||
                 registry->FindServerByAddress(context->GetAddress(), existing, kRegistryTimeoutMs);
    if (found) {
        descriptor = existing;
        if (existing.pid != GetCurrentPid()) {
            if (TessaryUtils::IsServerAlive(*registry, existing, kLivenessTimeoutMs)) {
                if (existing.minimumProtocol > kProtocolVersion) {
                    Log(true, "", __FILE__, __LINE__, "TSYComms::Init", 1,
                        "There is an incompatible version (%d, expected %d) of the server using this name or address "
                        "(%s, %s)",
                        existing.minimumProtocol, kProtocolVersion, name.c_str(), addressText.c_str());
                } else {
                    QZLOG_ERROR("A server is already running with this name or address ('%s' at %s)", name.c_str(),
                                addressText.c_str());
                }
                return false;
            }
            QZLOG_WARNING("Existing server with this name or address (%s, %s) is dead, replacing", name.c_str(),
                          addressText.c_str());
        }
    }
    QZLOG_VERBOSE("Server Name: %s", name.c_str());

    AMessagePipeProvider* provider = context->GetPipeProvider();
    const MessageAddress& address = context->GetAddress();
    replyServer = provider->GetRequestReplyServer(address, "");
    if (replyServer == nullptr) {
        QZLOG_ERROR("Failed to retrieve request reply server");
        return false;
    }
    QZLOG_VERBOSE("Server Address: %s", replyServer->GetAddress().ToString().c_str());
    serverAddress = replyServer->GetAddress();
    if (serverAddress.kind == MessageAddressKind::SOCKET && address.kind == MessageAddressKind::SOCKET) {
        int32_t wanted = address.GetPort() >= 0 ? address.GetPort() : ZMQMessageManager::kDefaultServerPort;
        if (serverAddress.GetPort() != wanted) {
            // Another program holds the port: from here on the server names the one it got.
            QZLOG_WARNING("Port %d of %s is taken; the server runs on port %d at %s instead",
                          static_cast<int>(wanted), addressText.c_str(), static_cast<int>(serverAddress.GetPort()),
                          serverAddress.ToString().c_str());
        }
    }
    heartbeatSender = provider->GetEventSender(address.WithLogicalName("heartbeat"), "", false);
    if (heartbeatSender == nullptr) {
        QZLOG_ERROR("Failed to retrieve server heartbeat sender");
        return false;
    }
    QZLOG_VERBOSE("Server Heartbeat Address: %s", heartbeatSender->GetAddress().ToString().c_str());
    memoryListener = provider->GetEventListener(address.WithLogicalName("memory"), "", false);
    if (memoryListener == nullptr) {
        QZLOG_ERROR("Failed to retrieve server memory listener");
        return false;
    }
    QZLOG_VERBOSE("Server Memory Address: %s", memoryListener->GetAddress().ToString().c_str());
    eventsSender = provider->GetEventSender(address.WithLogicalName("events"), "", false);
    if (eventsSender == nullptr) {
        QZLOG_ERROR("Failed to retrieve server events sender");
        return false;
    }
    QZLOG_VERBOSE("Server Events Address: %s", eventsSender->GetAddress().ToString().c_str());
    dataEventSender = provider->GetEventSender(address.WithLogicalName("dataEvents"), "", false);
    if (dataEventSender == nullptr) {
        QZLOG_ERROR("Failed to retrieve server data event sender");
        return false;
    }
    QZLOG_VERBOSE("Server Data Event Sender Address: %s", dataEventSender->GetAddress().ToString().c_str());

    descriptor = ServerDescriptor(name, serverAddress, kProtocolVersion, kProtocolVersion, GetCurrentPid(),
                                  heartbeatSender->GetAddress(), memoryListener->GetAddress());
    // A failed registration does not stop the start: the once-a-second self-check tries again.
    registered = registry->RegisterServer(descriptor, kRegistryTimeoutMs);
    if (!registered) {
        QZLOG_WARNING("Server is not in the server registry for now; clients find it by its address %s",
                      serverAddress.ToString().c_str());
    }
    channelFactory = std::make_unique<ChannelFactory>(context, nullptr, nullptr);
    dataRouter->SetTransport(context, channelFactory.get(), dataEventSender);
    sharedMemoryManager = std::make_unique<SharedMemoryManager>(this);
    SetupCommandMap();
    return true;
}

void TSYComms::SetupCommandMap() {
    handlers[ACommandHandler::kProtocolHandler] = std::make_unique<ProtocolCommandHandler>(this, state);
    handlers[ACommandHandler::kSparseDeviceHandler] = std::make_unique<TSYSparseDeviceCommandHandler>(this, state);
    handlers[ACommandHandler::kFrontendHandler] = std::make_unique<FrontendCommandHandler>(this, state);
    handlers[ACommandHandler::kDeviceApplicationHandler] =
        std::make_unique<TSYDeviceApplicationCommandHandler>(this, state);
    handlers[ACommandHandler::kQZSDKApplicationHandler] = std::make_unique<TSYQZSDKApplicationCommandHandler>(this, state);
    for (auto& handler : handlers) {
        if (!handler) {
            QZLOG_ERROR("Failed to initialize a command handler, command handler is null");
            continue;
        }
        handler->SetMessagePipes(replyServer, dataEventSender);
        handler->RegisterCommands(commandMap);
    }
}

bool TSYComms::SendHeartbeatUpdate() {
    int64_t now = NowNanoseconds();
    if (Elapsed(lastHeartbeat, now, kHeartbeatPeriodMs)) {
        QZLOG_VERBOSE("Sending heartbeat");
        qz::tsy::ServerHeartbeat heartbeat;
        heartbeat.set_address(serverAddress.ToString());
        MessageUtils::SendEvent(heartbeatSender, 0, "", heartbeat, kWaitForever);
        lastHeartbeat = now;
    }
    if (Elapsed(lastRegistryCheck, now, kRegistryCheckPeriodMs)) {
        ServerDescriptor entry;
        bool timedOut = false;
        // A registry that someone holds locked says nothing about the entry, nor does one that
        // cannot be reached (why was logged once): the round is skipped rather than taken for a
        // purge.
        if (registry->IsAvailable() &&
            !registry->FindServerByAddress(serverAddress, entry, kRegistryCheckTimeoutMs, &timedOut) && !timedOut) {
            const std::string addressText = descriptor.address.ToString();
            Log(true, "", __FILE__, __LINE__, "TSYComms::SendHeartbeatUpdate", 2,
                "This server at %s was purged but is still alive, re-registering", addressText.c_str());
            registered = registry->RegisterServer(descriptor, kReRegisterTimeoutMs);
            if (!registered) {
                Log(true, "", __FILE__, __LINE__, "TSYComms::SendHeartbeatUpdate", 1,
                    "Failed to re-register server at %s; please reset the Tessary", addressText.c_str());
            }
        }
        lastRegistryCheck = now;
    }
    return true;
}

bool TSYComms::ReportPeriodicStatus() {
    int64_t now = NowNanoseconds();
    if (!Elapsed(lastHello, now, kHelloPeriodMs)) {
        return true;
    }
    // At whole-second uptimes that are multiples of 5, and only when events came since the last line.
    int64_t seconds = (now - startTime) / 1000000000LL;
    uint64_t handled = GetEventsHandled();
    if (seconds != 0 && handled != eventsAtLastStatistics && seconds % 5 == 0) {
        if (GetLogger().GetVerbosity() >= kLogLevelTrace) {
            float perSecond = static_cast<float>(handled) / static_cast<float>(seconds);
            QZLOG_TRACE("Events handled per second: %.1f", static_cast<double>(perSecond));
            const DataEventRouter::DroppedEvents& dropped = dataRouter->GetDroppedEvents();
            QZLOG_TRACE("Data events dropped: %llu (not mapped %llu, not decodable %llu, several producers "
                        "without a mixer %llu, not published %llu)",
                        static_cast<unsigned long long>(dropped.Total()),
                        static_cast<unsigned long long>(dropped.notMapped),
                        static_cast<unsigned long long>(dropped.notDecodable),
                        static_cast<unsigned long long>(dropped.severalProducers),
                        static_cast<unsigned long long>(dropped.notPublished));
        }
        eventsAtLastStatistics = handled;
    }
    lastHello = now;
    qz::tsy::HelloEvent hello;
    hello.set_banner(kHelloText);
    MessageUtils::SendEvent(dataEventSender, 0, "", hello, kWaitForever);
    SendServerEvent(hello);
    return true;
}

bool TSYComms::ProcessMessages(int64_t timeoutMs) {
    if (replyServer == nullptr) {
        QZLOG_ERROR("Failed to process messages, need to run Init() first");
        return false;
    }
    bool timedOut = false;
    std::unique_ptr<AMessage> request;
    try {
        request = replyServer->ReceiveNext(timeoutMs, &timedOut);
    } catch (const std::bad_alloc&) {
        // A request may come larger than the process can hold: its client is told, when it can
        // be, and the server serves on.
        if (replyServer->IsOwingAnswer()) {
            MessageUtils::SendErrorAndLog<qz::tsy::Error>(replyServer, "out of memory receiving a request");
        } else {
            QZLOG_ERROR("out of memory receiving a request");
        }
        return true;
    }
    if (!request) {
        if (replyServer->IsOwingAnswer()) {
            // A request of the wrong shape is answered too: its client waits for an answer.
            MessageUtils::SendErrorAndLog<qz::tsy::Error>(replyServer, "malformed request");
            return true;
        }
        return false;
    }
    if (RefuseOversizedRequest(request.get())) {
        return true;
    }
    const std::string typeName = request->GetTypeName();
    QZLOG_VERBOSE("got message: %s", LogSafeText(typeName).c_str());
    // The answer names the type as the log does: a client's type name may be anything.
    std::string error = "unhandled request: " + LogSafeText(typeName);
    auto found = commandMap.find(typeName);
    if (found != commandMap.end()) {
        if (ACommandHandler* handler = GetCommandHandler(found->second)) {
            // A request may ask for more memory than the process can have: that client is told,
            // and the server serves on.
            try {
                if (handler->HandleCommand(request.get())) {
                    return true;
                }
                error = "failed to process command message " + LogSafeText(typeName);
            } catch (const std::bad_alloc&) {
                error = "out of memory serving " + LogSafeText(typeName);
            } catch (const zmq::error_t& failure) {
                if (failure.num() != ENOMEM) {
                    throw;
                }
                error = "out of memory serving " + LogSafeText(typeName);
            }
            if (!replyServer->IsOwingAnswer()) {
                // The handler answered before the allocation failed.
                QZLOG_ERROR("%s", error.c_str());
                return true;
            }
        }
    }
    MessageUtils::SendErrorAndLog<qz::tsy::Error>(replyServer, error);
    return true;
}

bool TSYComms::RefuseOversizedRequest(AMessage* request) {
    auto body = dynamic_cast<ZMQMessageBody*>(request);
    const size_t size = replyServer->GetOwedEnvelopeBytes() + request->GetTypeName().size() +
                        request->senderIdentity.size() + (body != nullptr ? body->GetPayload().size() : 0);
    if (size <= kMaxRequestBytes) {
        return false;
    }
    // The type name is the client's text and may be that large itself: it is not logged.
    const std::string text = "request of " + std::to_string(size) + " bytes refused: the limit is " +
                             std::to_string(kMaxRequestBytes) + " bytes";
    MessageUtils::SendErrorAndLog<qz::tsy::Error>(replyServer, text);
    return true;
}

bool TSYComms::ListenForDataEvents() {
    // The loop's idle wait already waited on the listeners: take only what is there.
    return dataRouter->ListenForDataEvents(kNoWait);
}

int64_t TSYComms::MillisecondsUntilNextPeriodicStep() const {
    const int64_t millisecond = 1000000;
    const int64_t due[] = {
        lastHeartbeat + kHeartbeatPeriodMs * millisecond,   lastRegistryCheck + kRegistryCheckPeriodMs * millisecond,
        lastHello + kHelloPeriodMs * millisecond,           lastLocalPurge + kLocalPurgePeriodMs * millisecond,
        lastRemotePurge + kRemotePurgePeriodMs * millisecond, lastSDKPurge + kSDKPurgePeriodMs * millisecond,
    };
    const int64_t next = *std::min_element(std::begin(due), std::end(due));
    const int64_t now = NowNanoseconds();
    // A step acts once more than its period has passed: wake just after that.
    const int64_t periodic = next < now ? 0 : (next - now) / millisecond + 1;
    const int64_t retry = loopRetries.MillisecondsUntilNext();
    return retry >= 0 ? std::min(periodic, retry) : periodic;
}

void TSYComms::WaitForActivity(int64_t timeoutMs, int wakeDescriptor) {
    if (replyServer != nullptr && replyServer->HasRequestReady()) {
        // A client's request whose turn came waits in the pipe, not on the socket.
        timeoutMs = 0;
    }
    std::vector<zmq_pollitem_t> items;
    if (void* socket = SocketOf(replyServer)) {
        items.push_back({socket, 0, ZMQ_POLLIN, 0});
    }
    const size_t firstListener = items.size();
    std::vector<AMessageReader*> polled;
    for (AMessageReader* listener : dataRouter->GetDataEventListeners()) {
        if (void* socket = SocketOf(listener)) {
            items.push_back({socket, 0, ZMQ_POLLIN, 0});
            polled.push_back(listener);
        }
    }
    if (wakeDescriptor >= 0) {
        items.push_back({nullptr, wakeDescriptor, ZMQ_POLLIN, 0});
    }
    // Remote-device work whose wait ended is applied at once.
    if (remoteWork->GetWakeDescriptor() >= 0) {
        items.push_back({nullptr, remoteWork->GetWakeDescriptor(), ZMQ_POLLIN, 0});
    }
    // A failed poll (interrupted by a signal, say) only ends the wait early.
    if (zmq_poll(items.data(), static_cast<int>(items.size()), static_cast<long>(timeoutMs)) < 0) {
        return;
    }
    // The data road takes what this poll found instead of polling the listeners again.
    std::vector<AMessageReader*> ready;
    for (size_t i = 0; i < polled.size(); ++i) {
        if ((items[firstListener + i].revents & ZMQ_POLLIN) != 0) {
            ready.push_back(polled[i]);
        }
    }
    dataRouter->SetReadyListeners(std::move(ready));
}

bool TSYComms::SendServerEvent(const google::protobuf::MessageLite& event) {
    return MessageUtils::SendEvent(eventsSender, 0, "", event, kWaitForever);
}

AMessagePipeEventListener* TSYComms::CreateEventListener(uint32_t deviceId, const std::string& name) {
    if (context == nullptr) {
        return nullptr;
    }
    MessageAddress address =
        context->GetAddress().WithLogicalName("eventListener." + name + "." + std::to_string(deviceId));
    AMessagePipeEventListener* listener = context->GetPipeProvider()->GetEventListener(address, "", true);
    if (listener != nullptr) {
        QZLOG_VERBOSE("Server Event Listener Address for %d: %s", static_cast<int>(deviceId),
                      listener->GetAddress().ToString().c_str());
    }
    return listener;
}

AMessagePipeEventListener* TSYComms::CreateDataEventListener(uint32_t deviceId, std::string* refusal) {
    if (!dataRouter->HasDataEventListeners(deviceId)) {
        const bool registeredDevice = state->GetSparseDeviceRegistry().Find(static_cast<int32_t>(deviceId)) != nullptr;
        std::string reason;
        if (dataRouter->GetDataEventListenerCount() >= maxDataListeners) {
            reason = "the server has " + std::to_string(maxDataListeners) + " data listeners, as many as it may";
        } else if (!registeredDevice && dataRouter->GetUnclaimedListenerDeviceCount() >= maxUnclaimedDataListeners) {
            reason = "the server has " + std::to_string(maxUnclaimedDataListeners) +
                     " data listeners for ids no registered device has, as many as it may";
        }
        if (!reason.empty()) {
            QZLOG_WARNING("No data listener for device %u: %s", deviceId, reason.c_str());
            if (refusal != nullptr) {
                *refusal = reason;
            }
            return nullptr;
        }
    }
    AMessagePipeEventListener* listener = CreateEventListener(deviceId, "data");
    if (listener == nullptr) {
        return nullptr;
    }
    // The provider hands out the same listener for the same device: it is polled once.
    if (dataRouter->HasDataEventListener(deviceId, listener)) {
        return listener;
    }
    try {
        listener->Subscribe("qz.ch");
    } catch (const zmq::error_t& error) {
        QZLOG_ERROR("Failed to subscribe the data listener of device %u: %s", deviceId, error.what());
        return nullptr;
    }
    dataRouter->AddDataEventListener(deviceId, listener);
    return listener;
}

void TSYComms::RemoveDataEventListeners(uint32_t deviceId) {
    dataRouter->RemoveDataEventListeners(deviceId);
}

AMessagePipeRequestReply* TSYComms::OpenDevicePipe(const MessageAddress& address) {
    if (context == nullptr) {
        return nullptr;
    }
    AMessagePipeProvider* provider = context->GetPipeProvider();
    const size_t open = provider->GetSharedPipeCount();
    AMessagePipeRequestReply* pipe = provider->OpenSharedRequestReplyClient(address, "");
    if (pipe != nullptr && provider->GetSharedPipeCount() > open && open >= maxDevicePipes) {
        // A new pipe beyond the bound (a pipe already open for the address is only shared).
        QZLOG_WARNING("No request/reply pipe for the device at %s: the server has %zu devices' pipes, as many as it may",
                      address.ToString().c_str(), maxDevicePipes);
        provider->ReleaseSharedPipe(pipe);
        return nullptr;
    }
    return pipe;
}

bool TSYComms::HandleProducerData(const std::string& channelName, ProducerDataBatch& batch) {
    return dataRouter->HandleProducerData(channelName, batch);
}

void TSYComms::ResendLatestProducerChannelData(const std::string& channelName) {
    dataRouter->ResendLatestProducerChannelData(channelName);
}

void TSYComms::ResendLatestProducerChannelData() {
    dataRouter->ResendLatestProducerChannelData();
}

std::unordered_map<std::string, std::shared_ptr<IData>> TSYComms::GetLatestProducerChannelData() const {
    return dataRouter->GetLatestProducerChannelData();
}

void TSYComms::RemoveProducerData(const std::string& channelName, int32_t deviceId) {
    dataRouter->RemoveProducerData(channelName, deviceId);
}

void TSYComms::SendInitialDataState() {
    QZLOG_WARNING("TSYComms::SendInitialDataState() Not Implemented");
}

void TSYComms::Shutdown() {
    if (shutDown) {
        return;
    }
    shutDown = true;
    // What waits on the loop is answered, one last try each.
    loopRetries.FinishAll();
    // The devices let go of their mirrors before the manager ends them.
    if (sharedMemoryManager) {
        EndRemoteDeviceWork();
    }
    // The watcher reads a pipe of the transport, which closes after this shutdown.
    if (sharedMemoryManager) {
        sharedMemoryManager->Stop();
    }
    // Requests that wait for their client's earlier ones are answered, as queued work is, instead
    // of being taken up.
    if (replyServer != nullptr) {
        replyServer->RefuseWaitingRequests(RemoteDeviceWork::kStoppingText);
    }
    if (eventsSender != nullptr) {
        qz::tsy::ServerStoppingEvent stopping;
        stopping.set_address(descriptor.address.ToString());
        QZLOG_VERBOSE("Sending out ServerStoppingEvent");
        if (!SendServerEvent(stopping)) {
            QZLOG_WARNING("Failed to send ServerStoppingEvent");
        }
        KeepPendingOnClose(eventsSender);
    }
    // A kill request is answered after this shutdown, as the server's last message.
    KeepPendingOnClose(replyServer);
    // Every owning application hears it once, through its first device; devices without one
    // hear it themselves.
    std::set<uint32_t> toldApplications;
    for (ProxySparseDevice* device : state->GetSparseDeviceRegistry().Values()) {
        uint32_t application = device->GetDescriptor()->deviceApplicationId;
        if (application != 0 && !toldApplications.insert(application).second) {
            continue;
        }
        QZLOG_VERBOSE("Shutting down app %u for device %u", application, static_cast<unsigned>(device->GetDeviceId()));
        if (device->Send(qz::sd::NotifyServerStopping(), kNotifyStoppingTimeoutMs)) {
            KeepPendingOnClose(device->GetRequestReplyPipe());
        }
    }
    dataRouter->ClearLatestProducerData();
    QZLOG_VERBOSE("Unregistering Server");
    RemoveOwnEntry();
    registered = false;
}

void TSYComms::RemoveOwnEntry() {
    if (serverAddress.IsEmpty()) {
        return;  // the start ended before the server had an address: nothing of it was registered
    }
    // Only an entry of this process: another server may have taken the name or the address.
    ServerDescriptor entry;
    bool found = (registry->FindServerByAddress(serverAddress, entry, kRegistryTimeoutMs) && entry.pid == GetCurrentPid()) ||
                 (registry->FindServerByName(descriptor.name, entry, kRegistryTimeoutMs) && entry.pid == GetCurrentPid());
    if (found) {
        registry->RemoveServer(entry, kRegistryTimeoutMs);
    }
}
