/*
 * Answers the requests a sparse device process sends to join the server, declare and withdraw
 * channels, report readiness, send stats and events, and leave. Each handler decodes its protobuf
 * request and looks the device up by id in the state's sparse device registry. It hands the change
 * to TSYState, which owns devices and channels and tells its listeners, and then replies or sends
 * an error. Registration from a remote sender is the one path that answers later: the answer is
 * set aside until the comms layer has paired a local port with the device's address. A device must
 * be registered before its channels, and the channel ids the state hands out are what
 * unregistration later names.
 */
#include "TSYSparseDeviceCommandHandler.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "DeviceApplication.h"
#include "Log.h"
#include "StringUtils.h"
#include "MessageUtils.h"
#include "ProxyChannel.h"
#include "ProxySparseDevice.h"
#include "QZSDKApplication.h"
#include "StatsFileWriter.h"
#include "TSYComms.h"
#include "TSYState.h"
#include "TessaryUtils.h"
#include "VirtualDeviceStats.h"
#include "tsyevents.pb.h"
#include "tsyrequests.pb.h"

namespace {

// The device's entry for the channel of that id, or the map's end. The registered channel of the
// id tells its name, under which the device holds it; walking the device's map instead made
// unregistering N channels cost N squared. Every channel a device holds with an id is registered
// under that id.
ProxySparseDevice::ChannelMap::iterator FindDeviceChannel(TSYState& state, ProxySparseDevice::ChannelMap& channels,
                                                          int32_t id) {
    // Id 0 marks a channel the state has not registered (RegisterChannel treats it so), so it is
    // never looked up.
    Channel* registered = id != 0 ? state.GetChannelRegistry().Find(id) : nullptr;
    if (registered == nullptr || registered->GetDescriptor() == nullptr) {
        return channels.end();
    }
    auto found = channels.find(registered->GetDescriptor()->ChannelName);
    // The name alone is not enough, since another device may hold a channel of the same name. The
    // entry counts only if it is the very channel registered under the id; otherwise the id
    // belongs to some other device and end is returned.
    if (found == channels.end() || found->second.get() != registered) {
        return channels.end();
    }
    return found;
}

}  // namespace

TSYSparseDeviceCommandHandler::TSYSparseDeviceCommandHandler(TSYComms* comms, TSYState* state)
    : ACommandHandler(kSparseDeviceHandler, comms, state) {}

void TSYSparseDeviceCommandHandler::RegisterCommands(CommandMap& commandMap) {
    using Handler = TSYSparseDeviceCommandHandler;
    // Each binding ties a protobuf request type to its handler, so the type of an incoming message
    // decides which method answers it.
    Bind<qz::tsy::RegisterSparseDevice>(commandMap, &Handler::OnRegisterSparseDevice);
    Bind<qz::tsy::RegisterSparseDeviceChannels>(commandMap, &Handler::OnRegisterSparseDeviceChannels);
    Bind<qz::tsy::UnregisterSparseDeviceChannels>(commandMap, &Handler::OnUnregisterSparseDeviceChannels);
    Bind<qz::tsy::ReportSparseDeviceInitialized>(commandMap, &Handler::OnReportSparseDeviceInitialized);
    Bind<qz::tsy::UnregisterSparseDevice>(commandMap, &Handler::OnUnregisterSparseDevice);
    Bind<qz::tsy::SparseDeviceStatsUpdate>(commandMap, &Handler::OnSparseDeviceStatsUpdate);
    Bind<qz::tsy::SendSparseDeviceEvent>(commandMap, &Handler::OnSendSparseDeviceEvent);
}

ProxySparseDevice* TSYSparseDeviceCommandHandler::FindDevice(int32_t id) const {
    return state->GetSparseDeviceRegistry().Find(id);
}

bool TSYSparseDeviceCommandHandler::IsNameTaken(const std::string& name) {
    ProxySparseDevice* existing = state->GetSparseDeviceByName(name);
    if (existing == nullptr) {
        return false;
    }
    const SparseDeviceDescriptor* descriptor = existing->GetDescriptor();
    // The SDK application id is checked first, so a device naming both kinds of application is
    // judged by the SDK one alone. An owner that is no longer registered counts the same as one
    // that has exited.
    if (descriptor->sdkApplicationId != 0) {
        QZSDKApplication* application =
            state->GetQZSDKApplicationRegistry().Find(static_cast<int32_t>(descriptor->sdkApplicationId));
        if (application != nullptr && application->IsRunning()) {
            return true;
        }
        QZLOG_VERBOSE("Ignoring duplicate sparse device from exited QZSDK app");
    } else if (descriptor->deviceApplicationId != 0) {
        DeviceApplication* application =
            state->GetDeviceApplicationRegistry().Find(static_cast<int32_t>(descriptor->deviceApplicationId));
        if (application != nullptr && application->IsRunning()) {
            return true;
        }
        QZLOG_VERBOSE("Ignoring duplicate sparse device from exited device app");
    } else {
        // A device tied to no application cannot be judged stale, so its name stays taken for as
        // long as it is registered.
        return true;
    }
    // Example: a device of an SDK application that has exited is unregistered here, channels
    // included, so the caller sees false and the new registration of the same name goes ahead.
    state->UnregisterSparseDevice(existing->GetDeviceId());
    return false;
}

bool TSYSparseDeviceCommandHandler::OnRegisterSparseDevice(AMessage* message) {
    qz::tsy::RegisterSparseDevice request;
    bool answered = false;
    // Decode fails on a malformed message; answered then tells whether it already replied with an
    // error, and that is what the handler returns.
    if (!Decode(message, request, answered)) {
        return answered;
    }
    const qz::descriptors::data::SparseDeviceDescription& description = request.description();
    QZLOG_VERBOSE("About to register %s", LogSafeText(description.name()).c_str());
    // Every text is checked before anything changes. The first one too long refuses the request
    // with its own message, and later ones are not reported.
    for (const std::string& tooLong : {TessaryUtils::CheckTextLength("the device name", description.name()),
                                       TessaryUtils::CheckTextLength("the device label", description.label()),
                                       TessaryUtils::CheckTextLength("the device type", description.type()),
                                       TessaryUtils::CheckTextLength("the device address", request.address())}) {
        if (!tooLong.empty()) {
            return SendGenericError("Cannot register sparse device: " + tooLong);
        }
    }
    if (IsNameTaken(description.name())) {
        return SendGenericError("there is already a sparse device with " + description.name());
    }
    const std::string sender = message->senderIdentity;
    // An empty sender identity is a device on this machine: its own address is used as is, and the
    // answer goes out at once.
    if (sender.empty()) {
        return FinishRegisterSparseDevice(request, sender, request.address());
    }
    // A device on a connected remote device listens on a port of its own: pairing a local port with
    // it may run the bridge tool, so the answer waits beside the main loop.
    const std::string token = SetAnswerAside();
    // The callback runs after this handler has returned, so it captures the request and sender by
    // value. Returning true here says the message is handled, with its answer still pending under
    // the token.
    comms->MapDeviceAddressToHost(
        sender, MessageAddress::FromString(request.address()),
        [this, token, request, sender](bool success, const MessageAddress& mapped, const std::string& error,
                                       bool refused) {
            AnswerSetAside(token, [&] {
                // A pairing never tried says nothing of the endpoint: the requester is told why, as
                // any request whose device work was refused, rather than given a device without a pipe.
                if (refused) {
                    SendGenericError(error);
                    return;
                }
                const std::string& name = request.description().name();
                // Another registration of the name may have come in while the pairing waited.
                if (IsNameTaken(name)) {
                    SendGenericError("there is already a sparse device with " + name);
                    return;
                }
                // A pairing that was tried and failed is only logged. The device is still
                // registered, with an empty address, so FinishRegisterSparseDevice sets up no
                // remote pipe for it.
                if (!success) {
                    QZLOG_ERROR("Failed to set up proxy sparse device: %s", LogSafeText(error).c_str());
                }
                FinishRegisterSparseDevice(request, sender, success ? mapped.ToString() : std::string());
            });
        });
    return true;
}

bool TSYSparseDeviceCommandHandler::FinishRegisterSparseDevice(const qz::tsy::RegisterSparseDevice& request,
                                                               const std::string& sender,
                                                               const std::string& reachableAddress) {
    const qz::descriptors::data::SparseDeviceDescription& description = request.description();
    SparseDeviceDescriptorRegistry& descriptors = state->GetSparseDeviceDescriptorRegistry();
    // A descriptor left by an earlier device of the same name is reused and overwritten, so one
    // descriptor serves every device of that name; only a new name creates one.
    SparseDeviceDescriptor* descriptor = descriptors.Find(description.name());
    std::unique_ptr<SparseDeviceDescriptor> created;
    if (descriptor == nullptr) {
        created = std::make_unique<SparseDeviceDescriptor>();
        descriptor = created.get();
    }
    descriptor->name = description.name();
    descriptor->label = description.label();
    descriptor->type = GetSparseDeviceType(description.type());
    descriptor->deviceApplicationId = description.device_application_id();
    descriptor->sdkApplicationId = description.sdk_application_id();
    if (created) {
        // The registry owns it from now on; the name was not registered, so nothing is displaced.
        descriptors.Register(descriptor->name, created.release()).reset();
    }

    // The device points at the registry's descriptor, so the descriptor must outlive it; TSYState
    // deletes devices before descriptors.
    auto device = std::make_unique<ProxySparseDevice>(descriptor, comms, sender);
    // A device whose endpoint cannot be reached is registered all the same; only the requests
    // forwarded to it fail.
    if (!reachableAddress.empty()) {
        device->SetupRemoteComms(reachableAddress);
    }
    // RegisterSparseDevice assigns the id, registers any channels the device already holds and
    // tells the listeners, all before the reply goes out.
    int32_t id = state->RegisterSparseDevice(std::move(device));

    qz::tsy::RegisterSparseDevice::Reply reply;
    reply.set_device_id(id);
    // The reply tells the device whether stats updates are on; while they are off,
    // OnSparseDeviceStatsUpdate refuses them.
    reply.set_auto_stats_enabled(state->IsStatsUpdatesEnabled());
    return SendReply(reply);
}

int32_t TSYSparseDeviceCommandHandler::DoRegisterChannel(ProxySparseDevice* device,
                                                         const qz::descriptors::data::ChannelDescription& description) {
    auto created = std::make_unique<ProxyChannel>(description);
    const std::string name = description.name();
    bool producer = created->GetRole() == qz::ch::CHANNEL_ROLE_PRODUCER;
    ProxySparseDevice::ChannelMap& channels =
        producer ? device->GetProducerChannels() : device->GetObserverChannels();
    // If the name is already in the map, `created` is never moved and is destroyed on return. The
    // existing channel is then the one passed on, and RegisterChannel gives back its id unchanged
    // because it already has one.
    auto found = channels.find(name);
    if (found == channels.end()) {
        found = channels.emplace(name, std::move(created)).first;
    } else if (producer) {
        QZLOG_WARNING("Producer channel being registered already exists for device %s - returning original channel id",
                      LogSafeText(device->GetDescriptor()->name).c_str());
    } else {
        QZLOG_WARNING("Observer channel being registered already exists for device %s - returning original channel id",
                      LogSafeText(device->GetDescriptor()->name).c_str());
    }
    Channel* channel = found->second.get();
    // The device's message filter is reset on every observer registration, duplicates of a name
    // included.
    if (!producer) {
        device->ResetMessageFilter();
        // Example: the first observer of a channel while no producer is mapped for its name maps
        // the descriptor's default producer. A channel without a descriptor passes an empty name
        // instead.
        if (state->GetChannelProducers(name).empty()) {
            QZLOG_VERBOSE("channel %s has no active producer - mapping to the descriptor's default producer",
                          LogSafeText(name).c_str());
            const ChannelDescriptor* descriptor = channel->GetDescriptor();
            state->AddDefaultChannelProducer(name, descriptor != nullptr ? descriptor->DefaultProducer : "");
        }
    }
    return state->RegisterChannel(device, channel);
}

bool TSYSparseDeviceCommandHandler::OnRegisterSparseDeviceChannels(AMessage* message) {
    qz::tsy::RegisterSparseDeviceChannels request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    ProxySparseDevice* device = FindDevice(request.device_id());
    if (device == nullptr) {
        return SendGenericError("OnRegisterSparseDeviceChannels: no sparse device with id " +
                                std::to_string(request.device_id()));
    }
    // All or none: a channel with too long a text refuses the request before any is registered.
    for (const qz::descriptors::data::ChannelDescription& description : request.channels()) {
        for (const std::string& tooLong :
             {TessaryUtils::CheckTextLength("the channel name", description.name()),
              TessaryUtils::CheckTextLength("the channel type", description.type()),
              TessaryUtils::CheckTextLength("the channel's default producer", description.default_producer())}) {
            if (!tooLong.empty()) {
                return SendGenericError("Cannot register channels: " + tooLong);
            }
        }
    }
    qz::tsy::RegisterSparseDeviceChannels::Reply reply;
    // Channels are registered in request order. A zero id is left out of the reply, which would
    // shift the later ids against their descriptions.
    for (const qz::descriptors::data::ChannelDescription& description : request.channels()) {
        int32_t id = DoRegisterChannel(device, description);
        if (id != 0) {
            reply.add_channel_ids(id);
        }
    }
    // auto_map makes this device the producer of each producer channel it just described, after
    // all of them are registered; observer channels are not mapped.
    if (request.auto_map()) {
        for (const qz::descriptors::data::ChannelDescription& description : request.channels()) {
            if (description.role() == qz::ch::CHANNEL_ROLE_PRODUCER) {
                state->AddChannelProducerFor(description.name(), device->GetDescriptor()->name);
            }
        }
    }
    return SendReply(reply);
}

bool TSYSparseDeviceCommandHandler::OnUnregisterSparseDeviceChannels(AMessage* message) {
    qz::tsy::UnregisterSparseDeviceChannels request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    ProxySparseDevice* device = FindDevice(request.device_id());
    if (device == nullptr) {
        return SendGenericError("OnUnregisterSparseDeviceChannels: no sparse device with id " +
                                std::to_string(request.device_id()));
    }
    // Each id is sought first among the device's producers, then among its observers. An id the
    // device does not hold is skipped silently, and the reply reports success either way.
    for (int32_t id : request.channel_ids()) {
        ProxySparseDevice::ChannelMap& producers = device->GetProducerChannels();
        auto found = FindDeviceChannel(*state, producers, id);
        if (found != producers.end()) {
            // Taking the id out of the channel's producer list here leaves UnregisterChannel
            // nothing to remove from it; the warning marks that the channel loses a producer that
            // was in use.
            std::vector<int32_t> mapped = state->GetChannelProducers(found->first);
            auto active = std::find(mapped.begin(), mapped.end(), id);
            if (active != mapped.end()) {
                QZLOG_WARNING("Unregistering an active producer - unmapping producer for channel %s",
                              LogSafeText(found->first).c_str());
                mapped.erase(active);
                state->SetChannelProducers(found->first, mapped);
            }
            // Out of the map first, alive until the state and its listeners are done with it.
            std::unique_ptr<Channel> channel = std::move(found->second);
            producers.erase(found);
            state->UnregisterChannel(device, channel.get());
            continue;
        }
        ProxySparseDevice::ChannelMap& observers = device->GetObserverChannels();
        found = FindDeviceChannel(*state, observers, id);
        if (found != observers.end()) {
            std::unique_ptr<Channel> channel = std::move(found->second);
            observers.erase(found);
            state->UnregisterChannel(device, channel.get());
        }
    }
    return SendReply(qz::tsy::UnregisterSparseDeviceChannels::Reply());
}

bool TSYSparseDeviceCommandHandler::OnReportSparseDeviceInitialized(AMessage* message) {
    qz::tsy::ReportSparseDeviceInitialized request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    // The request is answered with success even when no device has the id; the state then changes
    // nothing.
    state->ReportSparseDeviceInitialized(request.device_id());
    return SendReply(qz::tsy::ReportSparseDeviceInitialized::Reply());
}

bool TSYSparseDeviceCommandHandler::OnUnregisterSparseDevice(AMessage* message) {
    qz::tsy::UnregisterSparseDevice request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    QZLOG_VERBOSE("Unregistering sparse device");
    const std::string id = std::to_string(request.device_id());
    // device_name serves only this error text; the device is found by id alone.
    if (FindDevice(request.device_id()) == nullptr) {
        return SendGenericError("OnUnregisterSparseDevice: no sparse device with id " + id + " (" +
                                request.device_name() + ")");
    }
    if (!state->UnregisterSparseDevice(request.device_id())) {
        return SendGenericError("failed to unregister sparse device with id " + id);
    }
    return SendReply(qz::tsy::UnregisterSparseDevice::Reply());
}

bool TSYSparseDeviceCommandHandler::OnSparseDeviceStatsUpdate(AMessage* message) {
    qz::tsy::SparseDeviceStatsUpdate request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    QZLOG_VERBOSE("Received stats update");
    int32_t id = request.device_id();
    // Both refusals use the request's own Error message rather than the generic error.
    if (FindDevice(id) == nullptr) {
        return MessageUtils::SendError<qz::tsy::SparseDeviceStatsUpdate::Error>(
            replyPipe, "no sparse device with id " + std::to_string(id));
    }
    if (!state->IsStatsUpdatesEnabled()) {
        return MessageUtils::SendError<qz::tsy::SparseDeviceStatsUpdate::Error>(replyPipe,
                                                                              "auto stats are currently disabled");
    }
    // The device has its answer before the files are written; what happens to them is only logged.
    bool sent = SendReply(qz::tsy::SparseDeviceStatsUpdate::Reply());
    std::pair<std::string, std::string> paths;
    if (!state->GetSparseDeviceStatsPaths(id, paths)) {
        QZLOG_FATAL("Missing stats path entry for sparse device id '%d'!", id);
    }
    VirtualDeviceStats tables;
    tables.FromMessage(request.stats());
    // paths.first receives the counter table and paths.second the timer table, in the order
    // RegisterSparseDevice set them.
    StatsFileWriter::WriteStatsToDisk(paths.first, tables.GetCounters());
    StatsFileWriter::WriteStatsToDisk(paths.second, tables.GetTimers());
    return sent;
}

bool TSYSparseDeviceCommandHandler::OnSendSparseDeviceEvent(AMessage* message) {
    qz::tsy::SendSparseDeviceEvent request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    QZLOG_VERBOSE("Received sparse device event");
    ProxySparseDevice* device = FindDevice(request.device_id());
    if (device == nullptr) {
        return MessageUtils::SendError<qz::tsy::SendSparseDeviceEvent::Error>(
            replyPipe, "no sparse device with id " + std::to_string(request.device_id()));
    }
    qz::tsy::DeviceEvent event;
    // The event carries the registered name of the device, found by id, rather than any name the
    // requester gives.
    event.set_device_name(device->GetDescriptor()->name);
    event.set_event_type(request.event_type());
    event.set_data(request.data());
    // The device's answer is the reply; the event follows it, and a failed publication is the
    // server's own trouble, not a second answer.
    bool sent = SendReply(qz::tsy::SendSparseDeviceEvent::Reply());
    if (!comms->SendServerEvent(event)) {
        QZLOG_WARNING("Failed to publish the event %s of sparse device %s", LogSafeText(request.event_type()).c_str(),
                      LogSafeText(event.device_name()).c_str());
    }
    return sent;
}
