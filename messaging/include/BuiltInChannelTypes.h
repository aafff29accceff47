// The channel types every process knows.
#pragma once

#include "ChannelFactory.h"

// Registers the 25 built-in channel types with the registrar, in their fixed order.
void RegisterBuiltInChannelTypes(ChannelFactory::Registrar& registrar);
