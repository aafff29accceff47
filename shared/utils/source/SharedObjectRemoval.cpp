/*
 * Deletes a named shared mutex: the name is turned into an object path of kind 'm' and removed,
 * and an unusable name or a failed removal is logged and returns false.
 */
#include "SharedObjectRemoval.h"

#include <cerrno>

#include "Log.h"
#include "SharedObjectHandle.h"
#include "SystemInfo.h"

bool RemoveSharedMutexName(const std::string& name) {
    std::string path = SharedObjectHandle::ObjectPath('m', name);
    if (path.empty()) {
        QZLOG_ERROR("Failed to remove mutex %s: %s", name.c_str(), "invalid name");
        return false;
    }
    if (!SharedObjectHandle::RemoveObject(path)) {
        QZLOG_ERROR("Failed to remove mutex %s: %s", name.c_str(), GetSystemErrorText(errno).c_str());
        return false;
    }
    return true;
}
