// The zlib work of a block's mirror, done a step at a time.
//
// A DATA chunk may be tens of MiB. Compressing one that large in a single call takes seconds, and a
// sync being stopped (its block deleted, its device gone) is joined by the main loop: so the
// chunk is deflated and inflated a slice of input at a time, and `stopped` is asked between
// slices. Each chunk is still one whole zlib stream, which a device inflates with one
// `uncompress`, as before.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace SharedMemorySyncZlib {

// The input that goes through zlib between two looks at `stopped`: a few milliseconds of work.
constexpr uint64_t kStepBytes = 256u << 10;

// zlib's result (Z_OK on success), or Z_ERRNO when `stopped` said so first.
using Result = int;

// Deflates the n bytes at `in` into one zlib stream at the start of `out` (grown as needed);
// `length` is the stream's size.
Result Deflate(const uint8_t* in, uint64_t n, std::vector<uint8_t>& out, uint64_t& length,
               const std::function<bool()>& stopped);
// Inflates the zlib stream of n bytes at `in` into at most `capacity` bytes at `out`; `length` is
// what it held. Z_DATA_ERROR when it is not one whole stream, Z_BUF_ERROR when it holds more.
Result Inflate(const uint8_t* in, uint64_t n, uint8_t* out, uint64_t capacity, uint64_t& length,
               const std::function<bool()>& stopped);

}  // namespace SharedMemorySyncZlib
