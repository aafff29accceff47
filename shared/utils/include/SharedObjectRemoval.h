// Taking a named mutex's name away while other processes still hold the mutex.
//
// SharedMutex::Delete only reports whether the name went with the last holder, which is what a
// registry that recovers a stuck mutex needs. An owner of a named resource that is being deleted
// needs more: the name must be gone at once, so that a later create under it makes a fresh
// mutex instead of joining the old one, while the processes that hold the old one keep it until
// they close it.
#pragma once

#include <string>

// Removes the name of the named mutex `name`, whoever holds it. True when no mutex goes by that
// name afterwards (a missing name counts as removed); false, after a log line, on failure.
bool RemoveSharedMutexName(const std::string& name);
