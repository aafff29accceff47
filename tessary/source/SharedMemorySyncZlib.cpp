#include "SharedMemorySyncZlib.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace SharedMemorySyncZlib {

namespace {

// zlib counts in unsigned ints: a buffer larger than that is handed over in parts.
uInt Part(uint64_t left, uint64_t most) { return static_cast<uInt>(std::min<uint64_t>({left, most, UINT_MAX})); }

}  // namespace

Result Deflate(const uint8_t* in, uint64_t n, std::vector<uint8_t>& out, uint64_t& length,
               const std::function<bool()>& stopped) {
    z_stream stream{};
    int result = deflateInit(&stream, Z_DEFAULT_COMPRESSION);
    if (result != Z_OK) {
        return result;
    }
    // Room for the whole stream whatever the bytes, reserved but filled a step at a time: filling a
    // large chunk's room at once takes as long as a step should.
    const uint64_t bound = deflateBound(&stream, static_cast<uLong>(n));
    out.reserve(bound);
    uint64_t taken = 0;
    length = 0;
    while (result == Z_OK) {
        if (stopped()) {
            result = Z_ERRNO;
            break;
        }
        const uint64_t room = std::min<uint64_t>(bound, length + 2 * kStepBytes);
        if (out.size() < room) {
            out.resize(room);
        }
        stream.next_in = const_cast<Bytef*>(in + taken);
        stream.avail_in = Part(n - taken, kStepBytes);
        stream.next_out = out.data() + length;
        stream.avail_out = Part(out.size() - length, UINT_MAX);
        const uInt in0 = stream.avail_in;
        const uInt out0 = stream.avail_out;
        const bool last = taken + stream.avail_in == n;
        result = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
        taken += in0 - stream.avail_in;
        length += out0 - stream.avail_out;
        if (result == Z_BUF_ERROR && stream.avail_out > 0) {
            // No progress was possible with this step's input: the next step brings more.
            result = Z_OK;
        }
    }
    deflateEnd(&stream);
    return result == Z_STREAM_END ? Z_OK : result;
}

Result Inflate(const uint8_t* in, uint64_t n, uint8_t* out, uint64_t capacity, uint64_t& length,
               const std::function<bool()>& stopped) {
    z_stream stream{};
    int result = inflateInit(&stream);
    if (result != Z_OK) {
        return result;
    }
    uint64_t taken = 0;
    length = 0;
    while (result == Z_OK) {
        if (stopped()) {
            result = Z_ERRNO;
            break;
        }
        stream.next_in = const_cast<Bytef*>(in + taken);
        stream.avail_in = Part(n - taken, kStepBytes);
        stream.next_out = out + length;
        stream.avail_out = Part(capacity - length, kStepBytes * 4);
        const uInt in0 = stream.avail_in;
        const uInt out0 = stream.avail_out;
        result = inflate(&stream, Z_NO_FLUSH);
        taken += in0 - stream.avail_in;
        length += out0 - stream.avail_out;
        if (result == Z_BUF_ERROR || (result == Z_OK && in0 == stream.avail_in && out0 == stream.avail_out)) {
            // Stuck: all input was taken without the stream's end (not one whole stream), or the
            // output is full before it.
            result = taken == n ? Z_DATA_ERROR : length == capacity ? Z_BUF_ERROR : Z_OK;
        }
        if (result == Z_NEED_DICT) {
            result = Z_DATA_ERROR;
        }
    }
    inflateEnd(&stream);
    return result == Z_STREAM_END ? Z_OK : result;
}

}  // namespace SharedMemorySyncZlib
