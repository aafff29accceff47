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
    std::string error;
    SharedMemoryBlock* block = sharedMemoryManager->ResizeBlock(request.name(), request.size(), error);
    if (block == nullptr) {
        return SendGenericError(error.empty() ? "failed to resize shared memory block " + request.name() : error);
    }
    sharedMemoryManager->SendMemoryChangedEvent(*block);
    qz::tsy::ResizeServerSharedMemory::Reply reply;
    FillNames(*block, reply);
    return SendReply(reply);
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
    std::vector<SharedMemoryManager::ReleasedSync> released;
    const bool configured = sharedMemoryManager->SetPortableConfiguration(name, configuration, error, released);
    if (!configured) {
        comms->LetDevicesGo(std::move(released));
        return SendGenericError(error);
    }
    // Answered once the devices let go of the old mirror and were given the new one (each device
    // does one after the other); one that cannot be reached is reported in the log, and the
    // configuration holds.
    const std::string token = SetAnswerAside();
    std::shared_ptr<google::protobuf::MessageLite> answer(reply.New());
    auto done = [this, token, answer] { AnswerSetAside(token, [&] { SendReply(*answer); }); };
    if (configuration == nullptr) {
        comms->LetDevicesGo(std::move(released), done);
    } else {
        comms->LetDevicesGo(std::move(released));
        comms->MirrorBlockToDevices(name, done);
    }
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
