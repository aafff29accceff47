/*
 * Loads a shared library with dlopen by trying candidate paths in turn and keeping the first that
 * opens. The handle stays open as long as the object and is closed in the destructor. Symbols are
 * looked up only in that one handle, first under the plain name and then with a leading
 * underscore.
 */
#include "SharedLibrary.h"

#include <dlfcn.h>

#include "Log.h"
#include "PathUtils.h"

SharedLibrary::SharedLibrary(const std::string& name, const std::vector<std::string>& suffixes,
                             const std::vector<std::string>& directories) {
    // Directories form the outer loop and suffixes the inner one. With directories a and b and
    // suffixes .so and .so.1, the order is a/name.so, a/name.so.1, b/name.so, b/name.so.1. Empty
    // directory entries are skipped.
    for (const std::string& directory : directories) {
        if (directory.empty()) continue;
        // The prefix always holds a '/', so the loader opens exactly this path and never searches
        // its own library path.
        const std::string prefix = EnsureTrailingSeparator(directory);
        for (const std::string& suffix : suffixes) {
            const std::string candidate = prefix + name + suffix;
            if (TryLoad(candidate, handle_)) {
                QZLOG_VERBOSE("Loaded %s", candidate.c_str());
                name_ = candidate;
                return;
            }
        }
    }
    QZLOG_VERBOSE("Did not find any match for %s", name.c_str());
}

SharedLibrary::~SharedLibrary() {
    if (handle_ != nullptr) ::dlclose(handle_);
}

bool SharedLibrary::TryLoad(const std::string& candidate, void*& handle) {
    QZLOG_TRACE("Attempting to load %s", candidate.c_str());
    // RTLD_NOW resolves every symbol at load time, so a library with unresolvable symbols fails
    // here rather than at first use. RTLD_LOCAL keeps its symbols out of later global lookups.
    void* loaded = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (loaded == nullptr) {
        const char* error = ::dlerror();
        QZLOG_VERBOSE("Failed to load %s: %s", candidate.c_str(), error != nullptr ? error : "unknown error");
        return false;
    }
    handle = loaded;
    return true;
}

void* SharedLibrary::DoResolveSymbol(const std::string& symbol) const {
    // There is no handle when no candidate loaded; then every lookup returns nullptr.
    if (handle_ == nullptr) return nullptr;
    QZLOG_VERBOSE("Attempting to find symbol %s in %s", symbol.c_str(), name_.c_str());
    if (void* address = ::dlsym(handle_, symbol.c_str())) return address;
    // Some compilers export C functions under a decorated name with a leading underscore.
    return ::dlsym(handle_, ("_" + symbol).c_str());
}
