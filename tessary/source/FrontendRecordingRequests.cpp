// The front-end requests on recording and playback. The server records and plays nothing itself:
// sparse devices of the Recorder and Playback types do, and these requests pick such a device,
// forward a command to it and turn its answer into the front end's reply. Whether a device is
// recording or playing is asked afresh every time (status 2 means it is).
//
// Queries go to every device concerned at once, and the answer is taken from the devices in
// registry order, as if they had been asked one after the other; a silent device costs one
// time-out, not one per device. A command goes to one device at a time, or, for the unnamed stop
// commands, to every active device at once once its status said it is active.

#include <memory>
#include <vector>

#include "DeviceExchange.h"
#include "FrontendCommandHandler.h"
#include "Log.h"
#include "ProxySparseDevice.h"
#include "StringUtils.h"
#include "TSYState.h"
#include "playbackcommands.pb.h"
#include "recordercommands.pb.h"

namespace {

// The status of a recorder that records, or of a playback device that plays.
constexpr int kActiveStatus = 2;
// Status values the server itself reports.
constexpr int kNoAnswerStatus = 4;
constexpr int kUnknownDeviceStatus = 5;
constexpr int kNotAnswered = -1;

const char* const kRecorderNotReady = "Recorder Sparse Device is not ready to record";
const char* const kRecorderNotRecording = "Recorder Sparse Device not currently recording";
const char* const kRecorderUnreachable = "failed to send command to Recorder Sparse Device";
const char* const kPlaybackNotReadyToLoad = "Playback Sparse Device is not ready to load";
const char* const kPlaybackNotReadyToPlay = "Playback Sparse Device is not ready to play";
const char* const kPlaybackNotPlaying = "Playback Sparse Device not currently playing";
const char* const kPlaybackUnreachable = "failed to send command to Playback Sparse Device";

bool IsOfType(const ProxySparseDevice* device, SparseDeviceType type) {
    return device->GetDescriptor()->type == type;
}

// Every device of the type in registry order, of that name when one is given.
std::vector<ProxySparseDevice*> AllOfType(TSYState* state, SparseDeviceType type, const std::string& name) {
    std::vector<ProxySparseDevice*> devices;
    for (ProxySparseDevice* device : state->GetSparseDeviceRegistry().Values()) {
        if (IsOfType(device, type) && (name.empty() || device->GetDescriptor()->name == name)) {
            devices.push_back(device);
        }
    }
    return devices;
}

// The devices a query is about: every device of the type, or the first of the name.
std::vector<ProxySparseDevice*> DevicesOfType(TSYState* state, SparseDeviceType type, const std::string& name) {
    std::vector<ProxySparseDevice*> devices = AllOfType(state, type, name);
    if (!name.empty() && devices.size() > 1) {
        devices.resize(1);
    }
    return devices;
}

// Every device's status, asked of all at once; kNotAnswered for a device that did not answer.
template <typename StatusQuery>
std::vector<int> AskStatuses(TSYComms* comms, const std::vector<ProxySparseDevice*>& devices) {
    DeviceExchange exchange(comms, FrontendCommandHandler::kDeviceRequestTimeoutMs);
    const StatusQuery query;
    std::vector<typename StatusQuery::Reply> replies(devices.size());
    for (size_t i = 0; i < devices.size(); ++i) {
        exchange.Add(devices[i], query, replies[i]);
    }
    exchange.Run();
    std::vector<int> statuses;
    for (size_t i = 0; i < devices.size(); ++i) {
        statuses.push_back(exchange.IsReplied(i) ? static_cast<int>(replies[i].status()) : kNotAnswered);
    }
    return statuses;
}

// Each device's archive path, asked of all at once; the devices that answered, with their paths.
template <typename PathQuery, typename Reply>
void AskArchivePaths(TSYComms* comms, const std::vector<ProxySparseDevice*>& devices, Reply& reply) {
    DeviceExchange exchange(comms, FrontendCommandHandler::kDeviceRequestTimeoutMs);
    const PathQuery query;
    std::vector<typename PathQuery::Reply> replies(devices.size());
    for (size_t i = 0; i < devices.size(); ++i) {
        exchange.Add(devices[i], query, replies[i]);
    }
    exchange.Run();
    for (size_t i = 0; i < devices.size(); ++i) {
        if (exchange.IsReplied(i)) {
            reply.add_device_names(devices[i]->GetDescriptor()->name);
            reply.add_archive_paths(replies[i].archive_path());
        }
    }
}

// The first candidate, in order, that is not active; a candidate that does not answer counts as
// not active. All are asked at once, and the wait ends as soon as the answer is known. Null when
// every candidate is active.
template <typename StatusQuery>
ProxySparseDevice* FirstIdle(TSYComms* comms, const std::vector<ProxySparseDevice*>& candidates) {
    DeviceExchange exchange(comms, FrontendCommandHandler::kDeviceRequestTimeoutMs);
    const StatusQuery query;
    std::vector<typename StatusQuery::Reply> replies(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
        exchange.Add(candidates[i], query, replies[i]);
    }
    // The candidate walked to in order: its index, candidates.size() for none, or -1 while a
    // candidate before the first idle one has not answered yet.
    auto chosen = [&]() -> long {
        for (size_t i = 0; i < candidates.size(); ++i) {
            if (!exchange.IsEnded(i)) {
                return -1;
            }
            if (!exchange.IsReplied(i) || static_cast<int>(replies[i].status()) != kActiveStatus) {
                return static_cast<long>(i);
            }
        }
        return static_cast<long>(candidates.size());
    };
    exchange.Run([&] { return chosen() >= 0; });
    const long index = chosen();
    return index >= 0 && static_cast<size_t>(index) < candidates.size() ? candidates[index] : nullptr;
}

// Fills the front end's reply to a load or start of playback from the chosen device's answer.
template <typename FrontendReply, typename DeviceReply>
void FillPlaybackReply(const ProxySparseDevice* device, const DeviceReply& answer, FrontendReply& reply) {
    reply.set_device_name(device->GetDescriptor()->name);
    reply.set_archive_path(answer.archive_path());
    reply.mutable_duration()->set_value(answer.archive_time().value());
    reply.set_loop(answer.archive_flag());
}

template <typename FrontendReply, typename StatusQuery>
FrontendReply StatusReply(TSYComms* comms, TSYState* state, SparseDeviceType type, const std::string& name) {
    using Status = typename std::decay<decltype(std::declval<FrontendReply>().statuses(0))>::type;
    FrontendReply reply;
    const std::vector<ProxySparseDevice*> devices = DevicesOfType(state, type, name);
    if (!name.empty() && devices.empty()) {
        reply.add_device_names(name);
        reply.add_statuses(static_cast<Status>(kUnknownDeviceStatus));
        return reply;
    }
    const std::vector<int> statuses = AskStatuses<StatusQuery>(comms, devices);
    for (size_t i = 0; i < devices.size(); ++i) {
        reply.add_device_names(name.empty() ? devices[i]->GetDescriptor()->name : name);
        reply.add_statuses(static_cast<Status>(statuses[i] == kNotAnswered ? kNoAnswerStatus : statuses[i]));
    }
    return reply;
}

// A stop command for each device whose status says it is active: every device is asked its status
// at once, and each active one is sent the command as soon as it said so, all within one time-out.
template <typename StatusQuery, typename Command>
class StopRound {
public:
    enum class Outcome { kNotActive, kReplied, kDeviceError, kFailed };

    explicit StopRound(const std::vector<ProxySparseDevice*>& devices)
        : devices(devices), statuses(devices.size()), replies(devices.size()), errors(devices.size()),
          statusIndex(devices.size(), 0), commandIndex(devices.size(), kNone), outcomes(devices.size()) {}

    void Run(TSYComms* comms) {
        DeviceExchange exchange(comms, FrontendCommandHandler::kDeviceRequestTimeoutMs);
        for (size_t i = 0; i < devices.size(); ++i) {
            statusIndex[i] = exchange.Add(devices[i], query, statuses[i], nullptr, [this, &exchange, i] {
                if (exchange.IsReplied(statusIndex[i]) && static_cast<int>(statuses[i].status()) == kActiveStatus) {
                    commandIndex[i] = exchange.Add(devices[i], command, replies[i], &errors[i]);
                }
            });
        }
        exchange.Run();
        for (size_t i = 0; i < devices.size(); ++i) {
            if (commandIndex[i] == kNone) {
                outcomes[i] = Outcome::kNotActive;
            } else if (exchange.IsReplied(commandIndex[i])) {
                outcomes[i] = Outcome::kReplied;
            } else if (exchange.IsDeviceError(commandIndex[i])) {
                outcomes[i] = Outcome::kDeviceError;
            } else {
                outcomes[i] = Outcome::kFailed;
            }
        }
    }

    Outcome GetOutcome(size_t i) const { return outcomes[i]; }
    const typename Command::Reply& GetReply(size_t i) const { return replies[i]; }
    const std::string& GetErrorText(size_t i) const { return errors[i].message(); }

private:
    static constexpr size_t kNone = static_cast<size_t>(-1);

    const std::vector<ProxySparseDevice*> devices;
    const StatusQuery query;
    const Command command;
    std::vector<typename StatusQuery::Reply> statuses;
    std::vector<typename Command::Reply> replies;
    std::vector<typename Command::Error> errors;
    std::vector<size_t> statusIndex;
    std::vector<size_t> commandIndex;
    std::vector<Outcome> outcomes;
};

// Texts of the stop commands.
struct StopTexts {
    const char* notActive;
    const char* unreachable;
    // The warnings of an unnamed stop, with the device's name.
    const char* deviceErrorWarning;
    const char* unreachableWarning;
};

const StopTexts kStopRecordingTexts = {kRecorderNotRecording, kRecorderUnreachable,
                                       "error received from %s when stopping recording, skipping device",
                                       "error received from %s when stopping recording, failed to send message"};
const StopTexts kStopPlaybackTexts = {kPlaybackNotPlaying, kPlaybackUnreachable,
                                      "error received from %s when stopping playback, skipping device",
                                      "error received from %s when stopping playback, failed to send message"};
const StopTexts kUnloadTexts = {kPlaybackNotPlaying, kPlaybackUnreachable,
                                "error received from %s when unloading playback archive, skipping device",
                                "error received from %s when unloading playback archive, failed to send message"};

// Stops what the devices run: `named` when the front end named the device (the list then holds
// it, or nothing when no device has that name). False with `error` when the front end gets the
// request's own error; `take` folds a device's reply into the front end's reply.
template <typename StatusQuery, typename Command, typename FrontendReply, typename Take>
bool StopOnDevices(TSYComms* comms, const std::vector<ProxySparseDevice*>& devices, bool named,
                   const StopTexts& texts, Take take, FrontendReply& reply, std::string& error) {
    if (named && devices.empty()) {
        error = texts.notActive;
        return false;
    }
    StopRound<StatusQuery, Command> round(devices);
    round.Run(comms);
    using Outcome = typename StopRound<StatusQuery, Command>::Outcome;
    for (size_t i = 0; i < devices.size(); ++i) {
        const char* deviceName = devices[i]->GetDescriptor()->name.c_str();
        switch (round.GetOutcome(i)) {
            case Outcome::kNotActive:
                break;
            case Outcome::kReplied:
                take(round.GetReply(i), reply);
                break;
            case Outcome::kDeviceError:
                if (named) {
                    error = round.GetErrorText(i);
                    return false;
                }
                QZLOG_WARNING(texts.deviceErrorWarning, deviceName);
                break;
            case Outcome::kFailed:
                if (named) {
                    error = texts.unreachable;
                    return false;
                }
                QZLOG_WARNING(texts.unreachableWarning, deviceName);
                break;
        }
    }
    return true;
}

}  // namespace

std::vector<ProxySparseDevice*> FrontendCommandHandler::StopTargets(const std::string& name,
                                                                     SparseDeviceType type) const {
    if (name.empty()) {
        return DevicesOfType(state, type, "");
    }
    // A named device is stopped whatever its type.
    ProxySparseDevice* device = FindDeviceByName(name);
    return device != nullptr ? std::vector<ProxySparseDevice*>{device} : std::vector<ProxySparseDevice*>{};
}

template <typename Command>
bool FrontendCommandHandler::AddOtherDevicePipes(const ProxySparseDevice* chosen, Command& command,
                                                 std::string& error) {
    const std::string& chosenName = chosen->GetDescriptor()->name;
    for (ProxySparseDevice* device : state->GetSparseDeviceRegistry().Values()) {
        const std::string& name = device->GetDescriptor()->name;
        if (name == chosenName) {
            continue;
        }
        if (device->GetRequestReplyPipe() == nullptr) {
            QZLOG_WARNING("sparse device %s has no request/reply address; %s is not told about it",
                          LogSafeText(name).c_str(), LogSafeText(chosenName).c_str());
            continue;
        }
        std::string address;
        if (!GetDeviceAddress(device, address, error)) {
            return false;
        }
        qz::sd::SparseDeviceRequestReplyPipe* pipe = command.add_pipes();
        pipe->set_device_name(name);
        pipe->set_address(address);
    }
    return true;
}

bool FrontendCommandHandler::OnGetRecordingStatus(AMessage* message) {
    qz::tsy::GetRecordingStatus request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    return SendReply(StatusReply<qz::tsy::GetRecordingStatus::Reply, qz::sd::GetRecordingStatus>(
        comms, state, SparseDeviceType::Recorder, request.device_name()));
}

bool FrontendCommandHandler::OnGetPlaybackStatus(AMessage* message) {
    qz::tsy::GetPlaybackStatus request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    return SendReply(StatusReply<qz::tsy::GetPlaybackStatus::Reply, qz::sd::GetPlaybackStatus>(
        comms, state, SparseDeviceType::Playback, request.device_name()));
}

bool FrontendCommandHandler::OnGetRecordingArchivePath(AMessage* message) {
    qz::tsy::GetRecordingArchivePath request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    qz::tsy::GetRecordingArchivePath::Reply reply;
    AskArchivePaths<qz::sd::GetRecordingArchivePath>(
        comms, DevicesOfType(state, SparseDeviceType::Recorder, request.device_name()), reply);
    return SendReply(reply);
}

bool FrontendCommandHandler::OnGetPlaybackArchivePath(AMessage* message) {
    qz::tsy::GetPlaybackArchivePath request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    qz::tsy::GetPlaybackArchivePath::Reply reply;
    AskArchivePaths<qz::sd::GetPlaybackArchivePath>(
        comms, DevicesOfType(state, SparseDeviceType::Playback, request.device_name()), reply);
    return SendReply(reply);
}

bool FrontendCommandHandler::OnStartRecording(AMessage* message) {
    qz::tsy::StartRecording request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    ProxySparseDevice* device = FirstIdle<qz::sd::GetRecordingStatus>(
        comms, AllOfType(state, SparseDeviceType::Recorder, request.device_name()));
    if (device == nullptr) {
        return MessageUtils::SendErrorAndLog<qz::tsy::StartRecording::Error>(replyPipe, kRecorderNotReady);
    }
    // The path goes to the recorder as given: the recorder, not the server, opens it.
    qz::sd::StartRecordingArchive command;
    command.set_archive_path(request.archive_path());
    std::string error;
    if (!AddOtherDevicePipes(device, command, error)) {
        return SendGenericError(error);
    }
    qz::sd::StartRecordingArchive::Reply answer;
    qz::sd::StartRecordingArchive::Error refusal;
    switch (DeviceExchange::ExchangeOne(comms, device, command, answer, &refusal, kDeviceRequestTimeoutMs)) {
        case DeviceExchange::Outcome::kReplied:
            return SendReply(qz::tsy::StartRecording::Reply());
        case DeviceExchange::Outcome::kDeviceError:
            return MessageUtils::SendErrorAndLog<qz::tsy::StartRecording::Error>(replyPipe, refusal.message());
        default:
            return MessageUtils::SendErrorAndLog<qz::tsy::StartRecording::Error>(replyPipe, kRecorderUnreachable);
    }
}

bool FrontendCommandHandler::OnStopRecording(AMessage* message) {
    qz::tsy::StopRecording request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    qz::tsy::StopRecording::Reply reply;
    std::string error;
    auto take = [](const qz::sd::StopRecordingArchive::Reply& answer, qz::tsy::StopRecording::Reply& into) {
        if (answer.stopped()) {
            for (const std::string& path : answer.archive_paths()) {
                into.add_archive_paths(path);
            }
        }
    };
    if (!StopOnDevices<qz::sd::GetRecordingStatus, qz::sd::StopRecordingArchive>(
            comms, StopTargets(request.device_name(), SparseDeviceType::Recorder), !request.device_name().empty(),
            kStopRecordingTexts, take, reply, error)) {
        return MessageUtils::SendErrorAndLog<qz::tsy::StopRecording::Error>(replyPipe, error);
    }
    return SendReply(reply);
}

template <typename Request, typename Command, bool kWithPipes>
bool FrontendCommandHandler::LoadOrStartPlayback(AMessage* message, const char* notReady) {
    Request request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    ProxySparseDevice* device = FirstIdle<qz::sd::GetPlaybackStatus>(
        comms, AllOfType(state, SparseDeviceType::Playback, request.device_name()));
    if (device == nullptr) {
        return MessageUtils::SendErrorAndLog<typename Request::Error>(replyPipe, notReady);
    }
    // The path goes to the device as given: the device, not the server, opens it.
    Command command;
    command.set_archive_path(request.archive_path());
    if constexpr (kWithPipes) {
        std::string error;
        if (!AddOtherDevicePipes(device, command, error)) {
            return SendGenericError(error);
        }
    }
    typename Command::Reply answer;
    typename Command::Error refusal;
    switch (DeviceExchange::ExchangeOne(comms, device, command, answer, &refusal, kDeviceRequestTimeoutMs)) {
        case DeviceExchange::Outcome::kReplied: {
            typename Request::Reply reply;
            FillPlaybackReply(device, answer, reply);
            return SendReply(reply);
        }
        case DeviceExchange::Outcome::kDeviceError:
            return MessageUtils::SendErrorAndLog<typename Request::Error>(replyPipe, refusal.message());
        default:
            return MessageUtils::SendErrorAndLog<typename Request::Error>(replyPipe, kPlaybackUnreachable);
    }
}

bool FrontendCommandHandler::OnLoadPlaybackArchive(AMessage* message) {
    return LoadOrStartPlayback<qz::tsy::LoadPlaybackArchive, qz::sd::LoadPlaybackArchive, false>(
        message, kPlaybackNotReadyToLoad);
}

bool FrontendCommandHandler::OnStartPlayback(AMessage* message) {
    return LoadOrStartPlayback<qz::tsy::StartPlayback, qz::sd::StartPlaybackArchive, true>(
        message, kPlaybackNotReadyToPlay);
}

bool FrontendCommandHandler::OnUnloadPlaybackArchive(AMessage* message) {
    qz::tsy::UnloadPlaybackArchive request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    qz::tsy::UnloadPlaybackArchive::Reply reply;
    reply.set_unloaded(false);
    std::string error;
    const bool named = !request.device_name().empty();
    auto take = [named](const qz::sd::UnloadPlaybackArchive::Reply& answer, qz::tsy::UnloadPlaybackArchive::Reply& into) {
        into.set_unloaded(named ? answer.unloaded() : into.unloaded() || answer.unloaded());
    };
    if (!StopOnDevices<qz::sd::GetPlaybackStatus, qz::sd::UnloadPlaybackArchive>(
            comms, StopTargets(request.device_name(), SparseDeviceType::Playback), named, kUnloadTexts, take, reply,
            error)) {
        return MessageUtils::SendErrorAndLog<qz::tsy::UnloadPlaybackArchive::Error>(replyPipe, error);
    }
    return SendReply(reply);
}

bool FrontendCommandHandler::OnStopPlayback(AMessage* message) {
    qz::tsy::StopPlayback request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    qz::tsy::StopPlayback::Reply reply;
    reply.set_stopped(false);
    std::string error;
    const bool named = !request.device_name().empty();
    auto take = [named](const qz::sd::StopPlaybackArchive::Reply& answer, qz::tsy::StopPlayback::Reply& into) {
        into.set_stopped(named ? answer.stopped() : into.stopped() || answer.stopped());
    };
    if (!StopOnDevices<qz::sd::GetPlaybackStatus, qz::sd::StopPlaybackArchive>(
            comms, StopTargets(request.device_name(), SparseDeviceType::Playback), named, kStopPlaybackTexts, take,
            reply, error)) {
        return MessageUtils::SendErrorAndLog<qz::tsy::StopPlayback::Error>(replyPipe, error);
    }
    return SendReply(reply);
}
