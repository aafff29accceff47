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
    // Names travel to clients in protobuf text fields, which must stay valid UTF-8: the cut goes
    // before a character that does not fit whole, never through it.
    size_t keep = kMaxObjectNameLength - unique.size() - suffix.size();
    while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) {
        --keep;
    }
    result = base.substr(0, keep) + unique + suffix;
    QZLOG_VERBOSE("--> '%s'", LogSafeText(result).c_str());
    return result;
}

}  // namespace SharedMemoryManagerUtils
