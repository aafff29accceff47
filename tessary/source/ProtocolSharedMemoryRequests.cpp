// The shared-memory requests of the protocol handler: blocks are created, found, resized and
// deleted through the shared-memory manager, which also keeps their portable configurations.
#include "ProtocolCommandHandler.h"

#include <functional>
#include <memory>
#include <vector>

#include "SharedMemoryManager.h"
#include "TSYComms.h"
#include "TessaryUtils.h"
#include "tsyevents.pb.h"
#include "tsyrequests.pb.h"

namespace {

template <typename Reply>
void FillNames(const SharedMemoryBlock& block, Reply& reply) {
    reply.set_memory_name(block.GetMemoryName());
    reply.set_generation_name(block.GetGenerationName());
    reply.set_mutex_name(block.GetMutexName());
    reply.set_size(block.GetSize());
}

}  // namespace

bool ProtocolCommandHandler::OnCreateServerSharedMemory(AMessage* message) {
    qz::tsy::CreateServerSharedMemory request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    std::string error = TessaryUtils::CheckTextLength("the shared memory block name", request.name());
    if (!error.empty()) {
        return SendGenericError(error);
    }
    SharedMemoryBlock* block =
        sharedMemoryManager->CreateBlock(request.name(), request.size(), request.resizable(), error);
    if (block == nullptr) {
        return SendGenericError(error);
    }
    qz::tsy::ServerSharedMemoryCreatedEvent created;
    created.set_name(request.name());
    comms->SendServerEvent(created);
    qz::tsy::CreateServerSharedMemory::Reply reply;
    FillNames(*block, reply);
    reply.set_resizable(request.resizable());
    return SendReply(reply);
}

bool ProtocolCommandHandler::OnFindServerSharedMemory(AMessage* message) {
    qz::tsy::FindServerSharedMemory request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    qz::tsy::FindServerSharedMemory::Reply reply;
    sharedMemoryManager->DescribeBlock(request.name(), reply);
    return SendReply(reply);
}

bool ProtocolCommandHandler::OnResizeServerSharedMemory(AMessage* message) {
    qz::tsy::ResizeServerSharedMemory request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    const std::string name = request.name();
    const uint64_t size = request.size();
    // One try at the resize: it does not wait for the block's mutex; `busy` when another holds it.
    struct Outcome {
        SharedMemoryBlock* block = nullptr;
        std::string error;
        bool busy = false;
    };
    auto resize = [this, name, size] {
        Outcome outcome;
        outcome.block = sharedMemoryManager->ResizeBlock(name, size, outcome.error, &outcome.busy);
        return outcome;
    };
    auto answer = [this, name](const Outcome& outcome) {
        if (outcome.block == nullptr) {
            SendGenericError(outcome.busy            ? SharedMemoryBlock::LockTimeoutText(name)
                             : outcome.error.empty() ? "failed to resize shared memory block " + name
                                                     : outcome.error);
            return;
        }
        sharedMemoryManager->SendMemoryChangedEvent(*outcome.block);
        qz::tsy::ResizeServerSharedMemory::Reply reply;
        FillNames(*outcome.block, reply);
        SendReply(reply);
    };
    const Outcome first = resize();
    if (!first.busy) {
        answer(first);
        return true;
    }
    // A client holds the block locked: the resize is tried again on the main loop's passes until
    // the lock is let go or the wait a resize is given runs out; other clients' requests are
    // served meanwhile (this client's later ones wait for its answer in the request pipe), and the
    // state is judged anew at each try.
    const std::string token = SetAnswerAside();
    const bool queued = comms->RetryOnLoop(
        SharedMemoryBlock::kResizeLockTimeoutMs, [this, token, resize, answer](LoopRetries::Try how) {
            const Outcome outcome = resize();
            if (outcome.busy && how == LoopRetries::Try::kAgain) {
                return false;
            }
            AnswerSetAside(token, [&] {
                if (outcome.busy && how == LoopRetries::Try::kStopping) {
                    // Cut short as all work that waits at the stop is, in the same words.
                    SendGenericError(RemoteDeviceWork::kStoppingText);
                } else {
                    answer(outcome);
                }
            });
            return true;
        });
    if (!queued) {
        AnswerSetAside(token, [&] { SendGenericError("too many resizes wait for their blocks' locks; try again later"); });
    }
    return true;
}

bool ProtocolCommandHandler::OnDeleteServerSharedMemory(AMessage* message) {
    qz::tsy::DeleteServerSharedMemory request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    std::string error;
    std::vector<SharedMemoryManager::ReleasedSync> released;
    const bool deletedBlock = sharedMemoryManager->DeleteBlock(request.name(), error, released);
    // The devices are told beside the main loop; the block is gone here already.
    comms->LetDevicesGo(std::move(released));
    if (!deletedBlock) {
        return SendGenericError(error);
    }
    qz::tsy::ServerSharedMemoryDeletedEvent deleted;
    deleted.set_name(request.name());
    comms->SendServerEvent(deleted);
    return SendReply(qz::tsy::DeleteServerSharedMemory::Reply());
}

bool ProtocolCommandHandler::ConfigurePortable(const std::string& name,
                                               const qz::tsy::PortableSharedMemoryConfiguration* configuration,
                                               const google::protobuf::MessageLite& reply) {
    std::string error;
    if (!sharedMemoryManager->SetPortableConfiguration(name, configuration, error)) {
        return SendGenericError(error);
    }
    const bool clearing = configuration == nullptr;
    if (clearing && !sharedMemoryManager->PublishChange(name)) {
        return SendGenericError("failed to publish the change of shared memory block " + name);
    }
    // Answered once every connected device followed (the old mirror let go after its transfer,
    // the new one given), beside the main loop. A device that could not be given the block makes
    // the answer its error, and a new configuration is then not published.
    const std::string token = SetAnswerAside();
    std::shared_ptr<google::protobuf::MessageLite> answer(reply.New());
    comms->FollowBlocksEverywhere([this, token, answer, name, clearing](const TSYComms::MirrorFailures& failures) {
        AnswerSetAside(token, [&] {
            auto failed = failures.find(name);
            if (failed == failures.end()) {
                failed = failures.find(std::string());
            }
            if (!clearing && failed != failures.end()) {
                SendGenericError(failed->second);
            } else if (!clearing && !sharedMemoryManager->PublishChange(name)) {
                SendGenericError("failed to publish the change of shared memory block " + name);
            } else {
                SendReply(*answer);
            }
        });
    });
    return true;
}

bool ProtocolCommandHandler::OnSetPortableSharedMemoryConfiguration(AMessage* message) {
    qz::tsy::SetPortableSharedMemoryConfiguration request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    return ConfigurePortable(request.name(), &request.configuration(),
                             qz::tsy::SetPortableSharedMemoryConfiguration::Reply());
}

bool ProtocolCommandHandler::OnClearPortableSharedMemoryConfiguration(AMessage* message) {
    qz::tsy::ClearPortableSharedMemoryConfiguration request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    return ConfigurePortable(request.name(), nullptr, qz::tsy::ClearPortableSharedMemoryConfiguration::Reply());
}

bool ProtocolCommandHandler::OnGetPortableSharedMemoryConfiguration(AMessage* message) {
    qz::tsy::GetPortableSharedMemoryConfiguration request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    qz::tsy::GetPortableSharedMemoryConfiguration::Reply reply;
    std::string error;
    if (sharedMemoryManager->GetPortableConfiguration(request.name(), *reply.mutable_configuration(), error)) {
        return SendReply(reply);
    }
    if (!error.empty()) {
        return SendGenericError(error);
    }
    return SendReply(qz::tsy::GetPortableSharedMemoryConfiguration::NotPortable());
}
