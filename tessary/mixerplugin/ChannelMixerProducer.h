// A device that produces a mixed channel, as a mixer sees it: an opaque identity, equal for the
// same device for as long as it is registered. A mixer never dereferences it.
#pragma once

class ProxySparseDevice;

using ChannelMixerProducer = ProxySparseDevice*;
