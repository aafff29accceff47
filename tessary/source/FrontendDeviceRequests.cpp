// The front-end requests that describe what the server hosts: the registered sparse devices, the
// known channels, the device-property model, and the address at which a client reaches a sparse
// device's own request/reply endpoint. They only read the server state.

#include <cstdint>

#include "Channel.h"
#include "FrontendCommandHandler.h"
#include "Log.h"
#include "ProxySparseDevice.h"
#include "TSYComms.h"
#include "TSYState.h"
#include "TessaryUtils.h"

namespace {

// Builds the DeviceInfo shared by OnGetDeviceInfos and OnGetDeviceInfo, so both requests describe
// a device the same way. The device's descriptor must be non-null, because it is dereferenced
// without a check.
void FillDeviceInfo(const ProxySparseDevice& device, qz::tsy::DeviceInfo& info) {
    const SparseDeviceDescriptor* descriptor = device.GetDescriptor();
    info.set_id(device.GetDeviceId());
    info.set_name(descriptor->name);
    info.set_label(descriptor->label);
    info.set_type(GetSparseDeviceTypeName(descriptor->type));
    // The channel maps are ordered by channel name.
    for (const auto& entry : device.GetProducerChannels()) {
        info.add_producer_channels(entry.second->GetDescriptor()->ChannelName);
    }
    for (const auto& entry : device.GetObserverChannels()) {
        info.add_observer_channels(entry.second->GetDescriptor()->ChannelName);
    }
    // Both callers take the device from the sparse device registry, so `registered` is set to true
    // without asking the device.
    info.set_registered(true);
    info.set_initialized(device.IsInitialized());
    info.set_device_application_id(descriptor->deviceApplicationId);
    info.set_sdk_application_id(descriptor->sdkApplicationId);
}

// 64-bit FNV-1a over the bytes.
uint64_t HashBytes(const std::string& bytes) {
    uint64_t hash = 14695981039346656037ULL;
    // Each byte is read as unsigned char, so a byte above 127 is XORed in as a value from 128 to
    // 255 rather than as a sign-extended negative number.
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= 1099511628211ULL;
    }
    return hash;
}

}  // namespace

// The first device in registry order whose descriptor name matches exactly, or null. When two
// devices share a name, the later one can never be found by name here.
ProxySparseDevice* FrontendCommandHandler::FindDeviceByName(const std::string& name) const {
    return state->GetSparseDeviceRegistry().FindFirst(
        [&name](const ProxySparseDevice* device) { return device->GetDescriptor()->name == name; });
}

// The request carries nothing to decode. Every registered device is listed in registry order, and
// an empty registry gives a reply with no devices.
bool FrontendCommandHandler::OnGetDeviceInfos(AMessage* /*message*/) {
    qz::tsy::GetDeviceInfos::Reply reply;
    for (ProxySparseDevice* device : state->GetSparseDeviceRegistry().Values()) {
        FillDeviceInfo(*device, *reply.add_devices());
    }
    return SendReply(reply);
}

bool FrontendCommandHandler::OnGetDeviceInfo(AMessage* message) {
    qz::tsy::GetDeviceInfo request;
    bool answered = false;
    // When decoding fails, Decode's `answered` flag becomes the handler's result, and no reply is
    // sent from here.
    if (!Decode(message, request, answered)) {
        return answered;
    }
    ProxySparseDevice* device = FindDeviceByName(request.device_name());
    // An unknown name gets the request's own error type rather than the generic error.
    if (device == nullptr) {
        return MessageUtils::SendError<qz::tsy::GetDeviceInfo::Error>(replyPipe, "No device of the given name was found");
    }
    qz::tsy::GetDeviceInfo::Reply reply;
    FillDeviceInfo(*device, *reply.mutable_device());
    return SendReply(reply);
}

bool FrontendCommandHandler::OnGetDevicesOfType(AMessage* message) {
    qz::tsy::GetDevicesOfType request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    // A text that names no type stands for the generic type.
    const SparseDeviceType type = GetSparseDeviceType(request.type());
    qz::tsy::GetDevicesOfType::Reply reply;
    // The match is exact, so a request for one type never returns devices of another type.
    for (ProxySparseDevice* device : state->GetSparseDeviceRegistry().Values()) {
        if (device->GetDescriptor()->type == type) {
            reply.add_device_names(device->GetDescriptor()->name);
        }
    }
    return SendReply(reply);
}

bool FrontendCommandHandler::OnGetChannelsOfType(AMessage* message) {
    qz::tsy::GetChannelsOfType request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    qz::tsy::GetChannelsOfType::Reply reply;
    for (ChannelDescriptor* descriptor : state->GetChannelDescriptorRegistry().Values()) {
        if (descriptor->ChannelType != request.type()) {
            continue;
        }
        // With with_producer_only set, a channel is dropped when FindProducerChannels finds no
        // producer for it.
        if (request.with_producer_only() && state->FindProducerChannels(descriptor->ChannelName).empty()) {
            continue;
        }
        reply.add_channel_names(descriptor->ChannelName);
    }
    return SendReply(reply);
}

bool FrontendCommandHandler::OnGetChannelInfos(AMessage* /*message*/) {
    qz::tsy::GetChannelInfos::Reply reply;
    for (ChannelDescriptor* descriptor : state->GetChannelDescriptorRegistry().Values()) {
        qz::tsy::ChannelInfo* info = reply.add_channels();
        // Channel ids are not filled in, so every entry carries 0.
        info->set_id(0);
        info->set_name(descriptor->ChannelName);
        info->set_label(descriptor->ChannelLabel);
        info->set_type(descriptor->ChannelType);
        info->set_default_producer(descriptor->DefaultProducer);
        info->set_resizable(descriptor->Resizable);
        info->set_user_visible(descriptor->UserVisible);
        // A channel counts as having a mixer when its descriptor's Mixer text is non-empty.
        info->set_has_mixer(!descriptor->Mixer.empty());
    }
    return SendReply(reply);
}

bool FrontendCommandHandler::OnGetDevicePropertyInfo(AMessage* /*message*/) {
    QZLOG_TRACE("FrontendCommandHandler::OnGetDevicePropertyInfo");
    DevicePropertyRegistry& model = state->GetDevicePropertyRegistry();
    qz::tsy::GetDevicePropertyInfo::Reply reply;
    qz::tsy::DevicePropertyInfo* info = reply.mutable_info();
    // Whole configuration messages are copied into the reply, so it grows with the size of the
    // model.
    for (const qz::cfg::DevicePropertyGroup* group : model.PropertyGroups().Values()) {
        *info->add_property_groups() = *group;
    }
    for (const qz::cfg::MessagePropertyMapping* mapping : model.MessagePropertyMappings().Values()) {
        *info->add_message_property_mappings() = *mapping;
    }
    for (const qz::cfg::DevicePropertyGroup* structType : model.StructTypes().Values()) {
        *info->add_struct_types() = *structType;
    }
    // The property types go through ConvertPropertyTypesToMessage rather than a plain message
    // copy, and they fill the `common` part of the info.
    ConvertPropertyTypesToMessage(model.PropertyTypes(), *info->mutable_common());
    // The version is a hash of the model as sent, so that a client can tell whether its copy is
    // still current.
    info->set_version(HashBytes(info->SerializePartialAsString()));
    return SendReply(reply);
}

bool FrontendCommandHandler::OnGetDeviceRequestReplyAddress(AMessage* message) {
    qz::tsy::GetDeviceRequestReplyAddress request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    MessageAddress myAddress;
    std::string error;
    // An unknown name, or a device without a request/reply pipe, is answered with a generic error
    // carrying the text set by FindDevicePipeAddress.
    if (!FindDevicePipeAddress(request.device_name(), request.logical_name(), myAddress, error)) {
        return SendGenericError(error);
    }
    // for_server selects the reverse host role; otherwise the forward role is used.
    const int hostRole = request.for_server() ? TessaryUtils::kHostRoleReverse : TessaryUtils::kHostRoleForward;
    // A requester on a device may have to wait for a port pairing: its answer is set aside.
    const std::string sender = message->senderIdentity;
    // An empty sender identity sets nothing aside and passes an empty token to the callback.
    const std::string token = sender.empty() ? std::string() : SetAnswerAside();
    const std::string name = request.device_name();
    const bool forServer = request.for_server();
    // Everything the callback uses is captured by value, so it does not depend on `request` or
    // `message` still existing when it runs.
    comms->MapAddressForRequester(
        sender, myAddress, hostRole,
        [this, token, name, forServer, sender, myAddress](bool success, const MessageAddress& mapped,
                                                          const std::string& error) {
            // The reply or error is sent through AnswerSetAside with the token taken above,
            // whether the mapping succeeded or failed.
            AnswerSetAside(token, [&] {
                if (!success) {
                    SendGenericError(error);
                    return;
                }
                QZLOG_VERBOSE("device %s for_server: %d sender: %s myAddress: %s theirAddress: %s", name.c_str(),
                              forServer ? 1 : 0, sender.c_str(), myAddress.ToString().c_str(),
                              mapped.ToString().c_str());
                qz::tsy::GetDeviceRequestReplyAddress::Reply reply;
                reply.set_address(mapped.ToString());
                SendReply(reply);
            });
        });
    // The handler returns true at once; the requester's answer is sent only from inside the
    // mapping callback.
    return true;
}

bool FrontendCommandHandler::FindDevicePipeAddress(const std::string& name, const std::string& logicalName,
                                                   MessageAddress& address, std::string& error) {
    // The by-name form resolves the first device of the name and delegates to the device form.
    // This is why OnGetDeviceRequestReplyAddress can only reach the first of several devices that
    // share a name.
    const ProxySparseDevice* device = FindDeviceByName(name);
    if (device == nullptr) {
        error = "no sparse device with name " + name;
        return false;
    }
    return FindDevicePipeAddress(device, logicalName, address, error);
}

bool FrontendCommandHandler::FindDevicePipeAddress(const ProxySparseDevice* device, const std::string& logicalName,
                                                   MessageAddress& address, std::string& error) {
    // A device that registered without a reachable request/reply pipe has no address to hand out,
    // so this check fails before any address is built.
    AMessagePipeRequestReply* pipe = device->GetRequestReplyPipe();
    if (pipe == nullptr) {
        // Its address could not be reached when it registered: there is nothing to hand out.
        error = "sparse device " + device->GetDescriptor()->name + " has no request/reply address";
        return false;
    }
    // The pipe's own address is used with its logical part replaced by `logicalName`. An empty
    // logicalName is what GetDeviceAddress passes.
    address = pipe->GetAddress().WithLogicalName(logicalName);
    return true;
}

// Used by AddOtherDevicePipes to tell a recorder or player where the other devices are. It takes
// the device's pipe address with an empty logical name and resolves its host. If either step
// fails, `error` holds that step's text and `address` is left untouched.
bool FrontendCommandHandler::GetDeviceAddress(const ProxySparseDevice* device, std::string& address,
                                              std::string& error) {
    MessageAddress pipeAddress;
    MessageAddress resolved;
    if (!FindDevicePipeAddress(device, "", pipeAddress, error) ||
        !TessaryUtils::ResolveHostAddress(pipeAddress, resolved, error)) {
        return false;
    }
    address = resolved.ToString();
    return true;
}
