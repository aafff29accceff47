// Resolves the logical names under one concrete base address into concrete addresses.
#pragma once

#include <string>

#include "MessageAddress.h"

class TransportProvider {
public:
    virtual ~TransportProvider() = default;
    virtual MessageAddress Resolve(const std::string& logicalName, bool forceNew) = 0;
    // Forgets what was chosen for a logical name once nothing uses it any more.
    virtual void Release(const std::string& logicalName) { (void)logicalName; }
    // True when a new provider for the same base address would resolve every name as this one
    // does: nothing is lost by dropping it.
    virtual bool HoldsNothing() const { return true; }
};
