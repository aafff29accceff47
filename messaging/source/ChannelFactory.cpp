/*
 * Turns channel descriptors into producer or observer channels, and received messages into data
 * objects. One process-wide Registrar, guarded by a shared mutex, maps channel type names to
 * channel creators and protobuf type names to data creators. The first factory constructed fills
 * it with the built-in types. Each factory keeps its own descriptors by channel name, plus a
 * context, sender and listener that decide which roles it can build. CreateChannel finds the
 * descriptor, checks that the role has a pipe, and calls the creator registered for the
 * descriptor's ChannelType.
 */
#include "ChannelFactory.h"

#include <mutex>

#include "BuiltInChannelTypes.h"
#include "StringUtils.h"

// Function-local static, built once on first use and shared by all factories.
ChannelFactory::Registrar& ChannelFactory::Registrar::GetInstance() {
    static Registrar instance;
    return instance;
}

void ChannelFactory::Registrar::Register(const std::string& displayName, const std::string& eventTypeName,
                                         ChannelCreator channelCreator, DataCreator dataCreator) {
    {
        std::unique_lock<std::shared_mutex> lock(mutex);
        channelCreators[displayName] = std::move(channelCreator);
        // The flat list keeps a copy in registration order for GetDataCreators; the per-type list,
        // keyed by protobuf type name, is what CreateData searches.
        dataCreators.push_back(dataCreator);
        dataCreatorsByType[eventTypeName].push_back(std::move(dataCreator));
    }
    QZLOG_VERBOSE("ChannelFactory Registrar received registration for %s", displayName.c_str());
}

ChannelCreator ChannelFactory::Registrar::GetChannelCreator(const std::string& displayName) const {
    std::shared_lock<std::shared_mutex> lock(mutex);
    auto found = channelCreators.find(displayName);
    // An empty creator means the type is unknown; CreateChannel checks for it before calling.
    return found == channelCreators.end() ? ChannelCreator() : found->second;
}

std::vector<DataCreator> ChannelFactory::Registrar::GetDataCreators() const {
    std::shared_lock<std::shared_mutex> lock(mutex);
    return dataCreators;
}

size_t ChannelFactory::Registrar::GetChannelTypeCount() const {
    std::shared_lock<std::shared_mutex> lock(mutex);
    return channelCreators.size();
}

std::unique_ptr<IData> ChannelFactory::Registrar::CreateData(AMessageContext* context,
                                                             const AChannelMessage* message) const {
    if (message == nullptr) {
        return nullptr;
    }
    std::shared_lock<std::shared_mutex> lock(mutex);
    auto found = dataCreatorsByType.find(message->GetTypeName());
    if (found == dataCreatorsByType.end()) {
        return nullptr;
    }
    // Creators for one type name are tried in registration order; the first to return data wins,
    // and null comes back if every one fails.
    for (const DataCreator& creator : found->second) {
        if (std::unique_ptr<IData> data = creator(context, message)) {
            return data;
        }
    }
    return nullptr;
}

ChannelFactory::ChannelFactory(AMessageContext* context, AMessagePipeEventSender* sender,
                               AMessagePipeEventListener* listener)
    : context(context), eventSender(sender), eventListener(listener) {
    // Factories may start on several threads at once; the built-in types go in exactly once.
    static std::mutex startMutex;
    std::lock_guard<std::mutex> lock(startMutex);
    Registrar& registrar = Registrar::GetInstance();
    // Checks the count rather than a flag, so the built-ins go in only while the registrar holds
    // no channel types at all.
    if (registrar.GetChannelTypeCount() == 0) {
        RegisterBuiltInChannelTypes(registrar);
    }
}

ChannelFactory::~ChannelFactory() = default;

void ChannelFactory::AddChannelDescriptors(std::vector<std::unique_ptr<ChannelDescriptor>>& list) {
    for (std::unique_ptr<ChannelDescriptor>& descriptor : list) {
        if (!descriptor) {
            continue;
        }
        const std::string name = descriptor->ChannelName;
        auto found = descriptors.find(name);
        if (found == descriptors.end()) {
            QZLOG_VERBOSE("Adding channel descriptor for channel %s to the ChannelFactory", LogSafeText(name).c_str());
            descriptors.emplace(name, std::move(descriptor));
        } else {
            QZLOG_VERBOSE(
                "Attempting to add channel descriptor for channel %s which already exists - ignoring this "
                "descriptor",
                name.c_str());
            // If the list handed in the very pointer already stored, it is released so that
            // clearing the list does not delete the stored descriptor; any other duplicate is
            // destroyed by the clear.
            if (found->second.get() == descriptor.get()) {
                descriptor.release();
            }
        }
    }
    // The caller's list always ends empty: new entries were moved into the map and duplicates are
    // destroyed here.
    list.clear();
}

// An existing descriptor of that name comes back unchanged; type and defaultProducer are used only
// for a new one.
ChannelDescriptor* ChannelFactory::CreateChannelDescriptor(const std::string& name, const std::string& type,
                                                           const std::string& defaultProducer) {
    auto found = descriptors.find(name);
    if (found != descriptors.end()) {
        return found->second.get();
    }
    auto descriptor =
        std::make_unique<ChannelDescriptor>("undefined", "undefined", "undefined", "undefined", false, true);
    descriptor->ChannelName = name;
    descriptor->ChannelType = type;
    descriptor->DefaultProducer = defaultProducer;
    ChannelDescriptor* stored = descriptor.get();
    descriptors.emplace(name, std::move(descriptor));
    QZLOG_VERBOSE("Adding channel descriptor for channel %s to the ChannelFactory", LogSafeText(name).c_str());
    return stored;
}

ChannelDescriptor* ChannelFactory::FindChannelDescriptor(const std::string& name) const {
    auto found = descriptors.find(name);
    return found == descriptors.end() ? nullptr : found->second.get();
}

std::unique_ptr<Channel> ChannelFactory::CreateChannel(const std::string& name, ChannelRole role) {
    ChannelDescriptor* descriptor = FindChannelDescriptor(name);
    if (descriptor == nullptr) {
        QZLOG_ERROR("Failed to create channel for %s - undefined channel descriptor", LogSafeText(name).c_str());
        return nullptr;
    }
    return CreateChannel(descriptor, role);
}

std::unique_ptr<Channel> ChannelFactory::CreateChannel(ChannelDescriptor* descriptor, ChannelRole role) {
    if (descriptor == nullptr) {
        QZLOG_ERROR("Failed to create channel - no channel descriptor");
        return nullptr;
    }
    // Only the observer and producer roles need a pipe; any other role goes straight on to the
    // creator.
    if (role == qz::ch::CHANNEL_ROLE_OBSERVER && eventListener == nullptr) {
        QZLOG_WARNING("Warning: ChannelFactory not configured for Observer production - no listenerPipe available");
        return nullptr;
    }
    if (role == qz::ch::CHANNEL_ROLE_PRODUCER && eventSender == nullptr) {
        QZLOG_WARNING("Warning: ChannelFactory not configured for Producer production - no senderPipe available");
        return nullptr;
    }
    // Looked up by the descriptor's ChannelType, which must equal the ChannelTypeName value the
    // type was registered under.
    ChannelCreator creator = Registrar::GetInstance().GetChannelCreator(descriptor->ChannelType);
    std::unique_ptr<Channel> channel = creator ? creator(this, descriptor, role) : nullptr;
    if (!channel) {
        QZLOG_ERROR("Failed to create channel - %s", LogSafeText(descriptor->ChannelName).c_str());
        return nullptr;
    }
    return channel;
}

// Passes this factory's context, which the data creators need for decoding; with a null context
// every creator returns null.
std::unique_ptr<IData> ChannelFactory::CreateChannelData(const AChannelMessage* message) const {
    return Registrar::GetInstance().CreateData(context, message);
}
