/*
 * Implements the shared parts of a sparse device. Both constructors stamp the steady-clock
 * creation time, and the type constructor builds a placeholder descriptor that the device owns.
 * The state-flag setters always report success. ResetMessageFilter rebuilds the consumed-type set
 * with hellos in it. FilterChannelMessages splits a caller's batch in place into the messages it
 * takes and the ones it leaves.
 */
#include "ASparseDevice.h"

#include <chrono>

#include "Log.h"
#include "channels.pb.h"

namespace {

int64_t SteadyNowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

ASparseDevice::ASparseDevice(SparseDeviceDescriptor* descriptor)
    : descriptor(descriptor), creationTime(SteadyNowNanoseconds()) {}

ASparseDevice::ASparseDevice(SparseDeviceType type)
    : descriptor(nullptr), creationTime(SteadyNowNanoseconds()), ownDescriptor(std::make_unique<SparseDeviceDescriptor>()) {
    ownDescriptor->name = "UnknownSparseDevice";
    ownDescriptor->label = "Unknown Device";
    ownDescriptor->type = type;
    // The owning pointer is initialized after `descriptor` in member order, so `descriptor` can
    // only be pointed at it here, once it exists.
    descriptor = ownDescriptor.get();
}

ASparseDevice::~ASparseDevice() = default;

bool ASparseDevice::SetStateFlag() {
    stateFlag = true;
    return true;
}

bool ASparseDevice::ClearStateFlag() {
    stateFlag = false;
    return true;
}

void ASparseDevice::ResetMessageFilter() {
    queuedMessages.clear();
    // Swapping with an empty set frees the buckets as well; clear would keep them.
    std::unordered_set<std::string>().swap(consumedMessageTypes);
    consumedMessageTypes.insert(qz::ch::HelloDataEvent::default_instance().GetTypeName());
}

std::vector<std::unique_ptr<AChannelMessage>> ASparseDevice::FilterChannelMessages(const ChannelObserver& observer,
                                                                                   ReceivedMessages& messages) {
    std::vector<std::unique_ptr<AChannelMessage>> result;
    // With the whole batch reserved, emplace_back never reallocates, so a pointer released below
    // cannot be lost to a throw.
    result.reserve(messages.size());
    const AMessageReader* ownListener = observer.GetEventListener();
    // Without a descriptor the name is empty, so only messages carrying an empty channel name can
    // match.
    const std::string& channelName =
        observer.GetDescriptor() != nullptr ? observer.GetDescriptor()->ChannelName : std::string();
    // Stable compaction: `kept` is the next slot for a message that stays. For a batch [A taken,
    // B, C taken, D], B moves to slot 0 and D to slot 1, the tail from slot 2 is erased, and the
    // result is [A, C].
    auto kept = messages.begin();
    for (auto entry = messages.begin(); entry != messages.end(); ++entry) {
        auto* channelMessage = dynamic_cast<AChannelMessage*>(entry->second.get());
        bool take = channelMessage != nullptr && ownListener != nullptr && entry->first == ownListener &&
                    channelMessage->GetChannelName() == channelName &&
                    observer.AcceptsMessageType(channelMessage->GetTypeName());
        if (take) {
            QZLOG_TRACE("Consuming message %s for channel %s", channelMessage->ToString().c_str(),
                        channelName.c_str());
            // Released, not moved, so the message has one owner; the emptied entry is later
            // overwritten or erased.
            entry->second.release();
            result.emplace_back(channelMessage);
        } else {
            if (kept != entry) {
                *kept = std::move(*entry);
            }
            ++kept;
        }
    }
    messages.erase(kept, messages.end());
    return result;
}
