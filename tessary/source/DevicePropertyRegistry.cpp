/*
 * Owns and frees the structure types, groups and mappings; type names are checked against both
 * type registries.
 */
#include "DevicePropertyRegistry.h"

DevicePropertyRegistry::~DevicePropertyRegistry() {
    structTypes.DeleteAll();
    propertyGroups.DeleteAll();
    messagePropertyMappings.DeleteAll();
}

bool DevicePropertyRegistry::IsKnownType(const std::string& name) const {
    return propertyTypes.IsKnownType(name) || structTypes.Find(name) != nullptr;
}
