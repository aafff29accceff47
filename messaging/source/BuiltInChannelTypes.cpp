/*
 * Fills the process-wide channel registrar with every built-in channel type. Each type goes in
 * through one template call that pairs a protobuf event type with its data class and its producer
 * and observer classes. That call gives the registrar one lambda that builds channels and one that
 * turns a received message into data. Most types use the generic protobuf data wrapper with the
 * plain producer and observer templates; the shared-buffer type brings its own data, producer and
 * observer classes.
 */
#include "BuiltInChannelTypes.h"

#include <utility>

#include "ChannelObserverTemplate.h"
#include "ChannelProducerTemplate.h"
#include "ChannelTypeName.h"
#include "ProtoMessageDataTemplate.h"
#include "SharedBufferChannelObserverTemplate.h"
#include "SharedBufferChannelProducerTemplate.h"
#include "SharedBufferDataChannelData.h"

namespace {

// One channel type: event E, data D, and its producer and observer classes.
template <class E, class D, class Producer = ChannelProducerTemplate<E, D>,
          class Observer = ChannelObserverTemplate<E, D>>
void RegisterChannelType(ChannelFactory::Registrar& registrar) {
    // Captures nothing; the factory is supplied at each call, so one registration serves every
    // factory.
    ChannelCreator channelCreator = [](ChannelFactory* factory, ChannelDescriptor* descriptor,
                                       ChannelRole role) -> std::unique_ptr<Channel> {
        return factory->CreateChannelOfType<Producer, Observer>(descriptor, role);
    };
    // Returns null when there is no context or the message does not decode as E, and CreateData
    // then tries the next creator registered under the same type name.
    DataCreator dataCreator = [](AMessageContext* context,
                                 const AChannelMessage* message) -> std::unique_ptr<IData> {
        E event;
        if (context == nullptr || !context->DecodeMessage(message, event)) {
            return nullptr;
        }
        return std::make_unique<D>(std::move(event));
    };
    // Keyed twice: by ChannelTypeName<E>::value, which descriptors must give as their ChannelType,
    // for building channels, and by E's protobuf type name, which received messages report, for
    // building data.
    registrar.Register(ChannelTypeName<E>::value, E::default_instance().GetTypeName(),
                       std::move(channelCreator), std::move(dataCreator));
}

// Shorthand for types whose data is ProtoMessageDataTemplate<E>, with the default producer and
// observer.
template <class E>
void RegisterProtoChannelType(ChannelFactory::Registrar& registrar) {
    RegisterChannelType<E, ProtoMessageDataTemplate<E>>(registrar);
}

}  // namespace

// Called by the first ChannelFactory while the registrar is empty; registering a display name
// again would replace its channel creator and add a second data creator.
void RegisterBuiltInChannelTypes(ChannelFactory::Registrar& registrar) {
    using namespace qz::ch;
    RegisterProtoChannelType<IntegerChannelDataEvent>(registrar);
    RegisterProtoChannelType<TimestampChannelDataEvent>(registrar);
    RegisterProtoChannelType<Vec3ChannelDataEvent>(registrar);
    RegisterProtoChannelType<QuatChannelDataEvent>(registrar);
    RegisterProtoChannelType<TransformChannelDataEvent>(registrar);
    RegisterProtoChannelType<IndexedTransformChannelDataEvent>(registrar);
    RegisterProtoChannelType<AudioBufferChannelDataEvent>(registrar);
    RegisterProtoChannelType<AudioOutputStatusChannelDataEvent>(registrar);
    // Its channels also reach the shared-memory block named after the channel.
    RegisterChannelType<SharedBufferChannelDataUpdatedEvent, SharedBufferDataChannelData,
                        SharedBufferChannelProducerTemplate<SharedBufferChannelDataUpdatedEvent,
                                                            SharedBufferDataChannelData>,
                        SharedBufferChannelObserverTemplate<SharedBufferChannelDataUpdatedEvent,
                                                            SharedBufferDataChannelData>>(registrar);
    RegisterProtoChannelType<HeadTrackingStateDataEvent>(registrar);
    RegisterProtoChannelType<GraphicsContractChannelDataEvent>(registrar);
    RegisterProtoChannelType<EyeTrackingStateDataEvent>(registrar);
    RegisterProtoChannelType<HandTrackingKeypointDataEvent>(registrar);
    RegisterProtoChannelType<HandTrackingDataEvent>(registrar);
    RegisterProtoChannelType<InputControllerDataEvent>(registrar);
    RegisterProtoChannelType<LifecycleDataEvent>(registrar);
    RegisterProtoChannelType<FeatureChannelDataEvent>(registrar);
    RegisterProtoChannelType<ImageTargetResultDataEvent>(registrar);
    RegisterProtoChannelType<RaycastResultsDataEvent>(registrar);
    RegisterProtoChannelType<MeshDataEvent>(registrar);
    RegisterProtoChannelType<MeshInfoDataEvent>(registrar);
    RegisterProtoChannelType<PlaneDataEvent>(registrar);
    RegisterProtoChannelType<PcfDataEvent>(registrar);
    RegisterProtoChannelType<ControllerSystemStateDataEvent>(registrar);
    RegisterProtoChannelType<KeyboardDataEvent>(registrar);
}
