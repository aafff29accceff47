// The front-end requests on a channel's absolute data: set (replacing or merging), read and reset
// what the channel's mixer keeps. A change is announced as a server event and the mixer's new data
// is published as the channel's latest data.

#include "ChannelMixer.h"
#include "FrontendCommandHandler.h"
#include "Log.h"
#include "TSYComms.h"
#include "TSYState.h"
#include "tsyevents.pb.h"

namespace {

std::string NoMixerText(const std::string& channelName) { return "no mixer is registered for channel " + channelName; }

std::string FailedToSendText(const std::string& channelName) {
    return "failed to send updated event for channel " + channelName;
}

// Builds the request type's own Error message, so each handler answers with the error its client
// expects.
template <typename Request>
typename Request::Error MakeError(const std::string& text) {
    typename Request::Error error;
    error.set_message(text);
    return error;
}

}  // namespace

bool FrontendCommandHandler::OnSetAbsoluteChannelData(AMessage* message) {
    using Request = qz::tsy::SetAbsoluteChannelData;
    Request request;
    bool answered = false;
    // When decoding fails, the handler returns whatever Decode reported in answered.
    if (!Decode(message, request, answered)) {
        return answered;
    }
    const std::string& channelName = request.data().channel_name();
    // With no mixer, the request is answered with an error and nothing is changed or announced.
    ChannelMixer* mixer = state->EnsureChannelMixer(channelName);
    if (mixer == nullptr) {
        return SendReply(MakeError<Request>(NoMixerText(channelName)));
    }
    QZLOG_VERBOSE("integrating absolute channel data for %s (merge = %d)...", channelName.c_str(),
                  request.merge() ? 1 : 0);
    std::shared_ptr<IData> result;
    // The mixer fills result with the data to publish; with no result the batch stays empty and is
    // still published below.
    mixer->SetAbsoluteData(result, request.data().type_name(), request.data().data(), request.merge());
    ProducerDataBatch batch;
    if (result) {
        batch.emplace_back(kAbsoluteDataProducerId, kAbsoluteDataProducerId, std::move(result));
    }

    qz::tsy::ChannelAbsoluteDataChangedEvent event;
    qz::ch::NamedChannelData* data = event.mutable_data();
    data->set_channel_name(channelName);
    // Both are always sent: a mixer without absolute data support holds none, which is empty.
    std::string typeName;
    std::string bytes;
    // Whatever the call may have written is cleared, so the event then carries an empty type and
    // empty data.
    if (!mixer->GetAbsoluteData(typeName, bytes)) {
        typeName.clear();
        bytes.clear();
    }
    data->set_type_name(typeName);
    data->set_data(bytes);
    // The event goes out before publishing, so if publishing fails the change has already been
    // announced and only the reply reports the error.
    comms->SendServerEvent(event);

    // The batch becomes the channel's latest data; a false return turns the reply into an error
    // even though the mixer was already changed.
    if (!comms->HandleProducerData(channelName, batch)) {
        return SendReply(MakeError<Request>(FailedToSendText(channelName)));
    }
    QZLOG_VERBOSE("done");
    return SendReply(Request::Reply());
}

bool FrontendCommandHandler::OnGetAbsoluteChannelData(AMessage* message) {
    using Request = qz::tsy::GetAbsoluteChannelData;
    Request request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    const std::string& channelName = request.channel_name();
    ChannelMixer* mixer = state->EnsureChannelMixer(channelName);
    if (mixer == nullptr) {
        return SendReply(MakeError<Request>(NoMixerText(channelName)));
    }
    Request::Reply reply;
    qz::ch::NamedChannelData* data = reply.mutable_data();
    data->set_channel_name(channelName);
    // Type and data are written straight into the reply; on failure that reply is dropped and an
    // error is sent instead.
    if (!mixer->GetAbsoluteData(*data->mutable_type_name(), *data->mutable_data())) {
        return SendReply(MakeError<Request>("no support for absolute data on channel " + channelName));
    }
    return SendReply(reply);
}

bool FrontendCommandHandler::OnResetAbsoluteChannelData(AMessage* message) {
    using Request = qz::tsy::ResetAbsoluteChannelData;
    Request request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    const std::string& channelName = request.channel_name();
    ChannelMixer* mixer = state->EnsureChannelMixer(channelName);
    if (mixer == nullptr) {
        return SendReply(MakeError<Request>(NoMixerText(channelName)));
    }
    // Only a reset that the mixer reports as done is announced and published; otherwise the client
    // gets a plain reply.
    if (mixer->ResetAbsoluteData()) {
        qz::tsy::ChannelAbsoluteDataChangedEvent event;
        // The event names only the channel, leaving type and data empty to show the absolute data
        // is gone.
        event.mutable_data()->set_channel_name(channelName);
        comms->SendServerEvent(event);
        // Publishing an empty batch sends the channel's latest data with nothing from the
        // absolute-data producer.
        ProducerDataBatch empty;
        if (!comms->HandleProducerData(channelName, empty)) {
            return SendReply(MakeError<Request>(FailedToSendText(channelName)));
        }
    }
    return SendReply(Request::Reply());
}
