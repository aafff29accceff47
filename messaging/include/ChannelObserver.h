// The observing end of a channel: subscribes its event listener to the channel's events and
// queues the data it decodes until its owner takes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "AChannelMessage.h"
#include "AMessageContext.h"
#include "AMessagePipeEventListener.h"
#include "Channel.h"
#include "CircularBufferDataQueue.h"
#include "IData.h"

class ChannelObserver : public Channel {
public:
    // Subscribes the listener to hellos; a transport failure propagates as zmq::error_t.
    ChannelObserver(AMessageContext* context, AMessagePipeEventListener* listener);
    ~ChannelObserver() override = default;

    // Whether this observer takes messages of the type; the base takes hellos only.
    virtual bool AcceptsMessageType(const std::string& typeName) const;
    // The base notes a hello and queues nothing; false for anything else.
    virtual bool HandleMessage(const AChannelMessage* message);

    // Hands every message to HandleMessage in order; always true.
    bool HandleMessages(const std::vector<AChannelMessage*>& messages);
    void RequestInitialDataState();

    void PushNewData(std::shared_ptr<IData> data) { dataQueue.PushNewData(std::move(data)); }
    bool GetAllData(std::list<std::shared_ptr<IData>>& list) { return dataQueue.GetAllData(list); }
    std::shared_ptr<IData> PopNewestData() { return dataQueue.PopNewestData(); }
    std::shared_ptr<IData> PopOldestData() { return dataQueue.PopOldestData(); }
    void ClearData() { dataQueue.Clear(); }
    bool ResizeDataQueue(uint64_t capacity) { return dataQueue.Resize(capacity); }
    CircularBufferDataQueue& GetDataQueue() { return dataQueue; }

    bool HelloReceived() const { return helloReceived; }
    AMessagePipeEventListener* GetEventListener() const { return eventListener; }
    AMessageContext* GetContext() const { return context; }

private:
    // Written by the thread that receives events, read by the owner's.
    std::atomic<bool> helloReceived{false};
    AMessagePipeEventListener* eventListener;
    AMessageContext* context;
    CircularBufferDataQueue dataQueue;
};
