#include "AMessageContext.h"

#include "AMessagePipeProvider.h"

AMessageContext::AMessageContext(const MessageAddress& address) : address(address) {}

// Out of line so that the provider's type is complete where it is deleted.
AMessageContext::~AMessageContext() = default;
