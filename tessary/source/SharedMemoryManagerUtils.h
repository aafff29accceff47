// Names of the operating-system objects behind a shared-memory block.
#pragma once

#include <cstddef>
#include <string>

namespace SharedMemoryManagerUtils {

// The longest OS object name a block gets.
constexpr size_t kMaxObjectNameLength = 239;

// base + suffix when that fits in kMaxObjectNameLength characters; otherwise the start of base,
// "~" with a number no other shortened name of this process carries, and the suffix, exactly
// kMaxObjectNameLength long. The suffix is short (the callers pass four characters).
std::string CreateUniqueName(const std::string& base, const std::string& suffix);

}  // namespace SharedMemoryManagerUtils
