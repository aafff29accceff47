// The device-property model read from the device-property manifests: the property types, the
// structure types and property groups (both DevicePropertyGroup messages, by name) and the
// message-property mappings (by name). It owns everything it holds.
#pragma once

#include <string>

#include "PropertyTypeRegistry.h"
#include "SimpleRegistry.h"
#include "deviceproperties.pb.h"

class DevicePropertyRegistry {
public:
    using GroupRegistry = SimpleRegistry<std::string, qz::cfg::DevicePropertyGroup>;
    using MessagePropertyMappingRegistry = SimpleRegistry<std::string, qz::cfg::MessagePropertyMapping>;

    DevicePropertyRegistry() = default;
    ~DevicePropertyRegistry();
    DevicePropertyRegistry(const DevicePropertyRegistry&) = delete;
    DevicePropertyRegistry& operator=(const DevicePropertyRegistry&) = delete;

    // A property type, or a structure type.
    bool IsKnownType(const std::string& name) const;

    PropertyTypeRegistry& PropertyTypes() { return propertyTypes; }
    const PropertyTypeRegistry& PropertyTypes() const { return propertyTypes; }
    GroupRegistry& StructTypes() { return structTypes; }
    const GroupRegistry& StructTypes() const { return structTypes; }
    GroupRegistry& PropertyGroups() { return propertyGroups; }
    const GroupRegistry& PropertyGroups() const { return propertyGroups; }
    MessagePropertyMappingRegistry& MessagePropertyMappings() { return messagePropertyMappings; }
    const MessagePropertyMappingRegistry& MessagePropertyMappings() const { return messagePropertyMappings; }

private:
    PropertyTypeRegistry propertyTypes;
    GroupRegistry structTypes;
    GroupRegistry propertyGroups;
    MessagePropertyMappingRegistry messagePropertyMappings;
};
