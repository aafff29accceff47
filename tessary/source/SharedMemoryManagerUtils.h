// Names of the operating-system objects behind a shared-memory block.
#pragma once

#include <cstddef>
#include <string>

namespace SharedMemoryManagerUtils {

// The longest OS object name a block gets.
constexpr size_t kMaxObjectNameLength = 239;

// base + suffix when that fits in kMaxObjectNameLength bytes; otherwise the start of base, "~"
// with a number no other shortened name of this process carries, and the suffix: at most
// kMaxObjectNameLength bytes, exactly that many unless the cut would split a UTF-8 character of
// base, which then goes whole. The suffix is short (the callers pass four characters).
std::string CreateUniqueName(const std::string& base, const std::string& suffix);

}  // namespace SharedMemoryManagerUtils
