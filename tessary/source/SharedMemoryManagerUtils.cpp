#include "SharedMemoryManagerUtils.h"

#include <atomic>
#include <cstdint>

#include "Log.h"
#include "StringUtils.h"

namespace SharedMemoryManagerUtils {

std::string CreateUniqueName(const std::string& base, const std::string& suffix) {
    std::string result = base + suffix;
    if (result.size() <= kMaxObjectNameLength) {
        return result;
    }
    QZLOG_VERBOSE("Shortening name '%s' to system limit", LogSafeText(base).c_str());
    // Never reset while the process runs, so two shortened names never carry the same number.
    static std::atomic<uint64_t> shortened{0};
    uint64_t number = shortened.fetch_add(1) + 1;
    std::string unique = "~" + std::to_string(number);
    result = base.substr(0, kMaxObjectNameLength - unique.size() - suffix.size()) + unique + suffix;
    QZLOG_VERBOSE("--> '%s'", LogSafeText(result).c_str());
    return result;
}

}  // namespace SharedMemoryManagerUtils
