// The base of a sparse device: a client process registered with the server as a device of some
// type. It holds what every device has (id, descriptor, messaging pointers, flags, creation
// time) and picks, from a batch of received messages, those of one observed channel. It holds
// no channels itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "AChannelMessage.h"
#include "AMessageContext.h"
#include "AMessageManager.h"
#include "AMessagePipeRequestReply.h"
#include "ChannelObserver.h"
#include "SparseDeviceDescriptor.h"

class ASparseDevice {
public:
    // The descriptor is not owned: whoever made it keeps it.
    explicit ASparseDevice(SparseDeviceDescriptor* descriptor);
    // Makes a descriptor of the given type named "UnknownSparseDevice" and owns it.
    explicit ASparseDevice(SparseDeviceType type);
    virtual ~ASparseDevice();

    ASparseDevice(const ASparseDevice&) = delete;
    ASparseDevice& operator=(const ASparseDevice&) = delete;

    virtual bool SetStateFlag();
    virtual bool ClearStateFlag();
    // Whether the device runs its own message loop; the server's devices do not.
    virtual bool ProcessesOwnMessages() = 0;
    // Empties the queued messages and the consumed types, then consumes hellos.
    virtual void ResetMessageFilter();
    // Takes out of `messages`, in order, every channel message that the observer's own listener
    // received for the observer's channel and that the observer accepts; the rest stay in place.
    virtual std::vector<std::unique_ptr<AChannelMessage>> FilterChannelMessages(const ChannelObserver& observer,
                                                                                ReceivedMessages& messages);
    virtual void ClearChannels() = 0;

    int32_t GetDeviceId() const { return deviceId; }
    void SetDeviceId(int32_t id) { deviceId = id; }
    SparseDeviceDescriptor* GetDescriptor() const { return descriptor; }
    const std::string& GetHost() const { return host; }
    void SetHost(const std::string& text) { host = text; }
    AMessageManager* GetMessageManager() const { return messageManager; }
    AMessageContext* GetMessageContext() const { return messageContext; }
    AMessagePipeRequestReply* GetRequestReplyPipe() const { return requestReplyPipe; }
    bool GetAutoMapping() const { return autoMapping; }
    void SetAutoMapping(bool enabled) { autoMapping = enabled; }
    bool GetStateFlag() const { return stateFlag; }
    bool IsInitialized() const { return initialized; }
    void SetInitialized() { initialized = true; }
    // Steady-clock nanoseconds at construction.
    int64_t GetCreationTime() const { return creationTime; }
    const std::unordered_set<std::string>& GetConsumedMessageTypes() const { return consumedMessageTypes; }
    const std::vector<std::unique_ptr<AMessage>>& GetQueuedMessages() const { return queuedMessages; }

protected:
    int32_t deviceId = 0;
    std::vector<std::unique_ptr<AMessage>> queuedMessages;
    SparseDeviceDescriptor* descriptor;
    std::string host;
    // Not owned.
    AMessageManager* messageManager = nullptr;
    AMessageContext* messageContext = nullptr;
    AMessagePipeRequestReply* requestReplyPipe = nullptr;
    bool autoMapping = true;
    bool stateFlag = false;
    bool initialized = false;
    int64_t creationTime;
    std::unordered_set<std::string> consumedMessageTypes;

private:
    // The descriptor made by the type constructor.
    std::unique_ptr<SparseDeviceDescriptor> ownDescriptor;
};
