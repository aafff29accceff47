// What a block's changes still owe one device while the device's mirror of the block is re-made:
// the ranges written since the old mirror was taken out, and what the old mirror did not deliver
// (handed over once it ended). The new mirror starts with them, so that a block's changes are
// never left with no mirror to carry them.
//
// The manager adds announced ranges and hands the whole to the new mirror; the ending mirror adds
// what it did not deliver from its own thread, before the new mirror is attached: a device's
// follow lets its old mirror go before it connects the new one. An ending mirror that has one
// leaves its transfer under way open for the new mirror and says so here; the manager takes it
// back from the mirrors still ending where no new mirror will come (the block is cleared or goes,
// the device leaves), and those close their transfers themselves.
//
// Bounded as a sync's own queue is: beyond kMaxRanges, a new range joins the last one, which then
// covers both and what lies between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class SharedMemoryCarryOver {
public:
    struct Range {
        uint64_t offset;
        uint64_t length;
    };
    static constexpr size_t kMaxRanges = 64;

    // The end of [offset, offset + length), or the largest value where that would overflow.
    static uint64_t EndOf(uint64_t offset, uint64_t length) {
        return length <= UINT64_MAX - offset ? offset + length : UINT64_MAX;
    }
    // Widens `into` to cover `range` too (and what lies between).
    static void Cover(Range& into, const Range& range);

    void Add(uint64_t offset, uint64_t length);
    // Everything added so far, in the order it came; what is added later is kept for a next Take.
    std::vector<Range> Take();
    // The ending mirror left a transfer open on the device, its START carrying `generation`: the
    // next mirror closes it, under a START of its own.
    void LeaveOpen(uint64_t generation);
    // Whether a transfer was left open (and its START's generation); forgets it.
    bool TakeOpen(uint64_t& generation);

private:
    std::mutex mutex;
    std::vector<Range> ranges;
    bool open = false;
    uint64_t openGeneration = 0;
};
