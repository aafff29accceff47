// The server's object for one registered sparse device: its descriptor (through the base), the
// channels it registered, by role, and a request/reply pipe to the device's own endpoint through
// which the server forwards the requests the device answers itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "ASparseDevice.h"
#include "MessageUtils.h"

class Channel;
class RemoteDeviceHandler;
class TSYComms;

class ProxySparseDevice : public ASparseDevice {
public:
    using ChannelMap = std::map<std::string, std::unique_ptr<Channel>>;

    // The descriptor stays with the state's descriptor registry. `comms` may be null (no remote
    // devices can be reached then). Automatic mapping is off for a proxy.
    ProxySparseDevice(SparseDeviceDescriptor* descriptor, TSYComms* comms, const std::string& senderIdentity);
    ~ProxySparseDevice() override;

    bool ProcessesOwnMessages() override { return false; }
    void ClearChannels() override;
    // Connects the request/reply pipe to the address this machine reaches the device at (the text
    // form of a MessageAddress; for a device on a connected remote device, the local port paired
    // with its port). False, and no pipe, when the address cannot be reached. The pipe is shared
    // with the other devices at that address and closed when the last of them is deleted.
    virtual bool SetupRemoteComms(const std::string& deviceAddress);

    // Channels by channel name; the maps own them.
    ChannelMap& GetProducerChannels() { return producerChannels; }
    ChannelMap& GetObserverChannels() { return observerChannels; }
    const ChannelMap& GetProducerChannels() const { return producerChannels; }
    const ChannelMap& GetObserverChannels() const { return observerChannels; }
    const std::string& GetSenderIdentity() const { return senderIdentity; }

    // Forwarding: false at once, sending nothing, without a usable pipe. An exchange is true when
    // the reply or, in the second form, the request's own error came back; while it waits the
    // server's heartbeat goes on and a stop request ends the wait.
    bool Send(const google::protobuf::MessageLite& message, int64_t timeoutMs, bool* timedOut = nullptr);
    bool SendReceive(const google::protobuf::MessageLite& request, google::protobuf::MessageLite& reply,
                     int64_t timeoutMs, bool* timedOut = nullptr);
    bool SendReceive(const google::protobuf::MessageLite& request, google::protobuf::MessageLite& reply,
                     google::protobuf::MessageLite& error, int64_t timeoutMs, bool* timedOut = nullptr);

private:
    bool HasUsablePipe() const;
    bool Exchange(const google::protobuf::MessageLite& request, google::protobuf::MessageLite& reply,
                  google::protobuf::MessageLite* error, int64_t timeoutMs, bool* timedOut);
    // Gives the request/reply pipe back to the pipe provider.
    void ReleasePipe();

    ChannelMap producerChannels;
    ChannelMap observerChannels;
    TSYComms* comms;
    std::string senderIdentity;
};
