// What a block's changes still owe one device while the device's mirror of the block is re-made:
// the ranges written since the old mirror was taken out, and what the old mirror did not deliver
// (handed over once it ended). The new mirror starts with them, so that a block's changes are
// never left with no mirror to carry them.
//
// The manager adds announced ranges and hands the whole to the new mirror; the ending mirror adds
// what it did not deliver from its own thread, before the new mirror is attached: a device's
// follow lets its old mirror go before it connects the new one.
//
// A transfer the old mirror leaves open on the device goes with it too, so that the new mirror
// takes it over with its first START. That is decided right before the device is told to let go
// of the old mirror, and only while a next mirror is still to come: once the manager gives the
// carry-over up (the block is cleared or goes, the device leaves, the server stops), nothing can
// be left open here any more, and a transfer left open before is closed by whoever tells the device
// to let go of the block's last mirror there (see Abandon).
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
    // An earlier mirror of the block on the device hands what it did not deliver to this one.
    void MarkHandedOver();
    bool IsHandedOver();
    // Everything added so far, in the order it came; what is added later is kept for a next Take.
    std::vector<Range> Take();
    // The ending mirror leaves a transfer open on the device, its START carrying `generation` (or
    // the device's own later one): the next mirror closes it, under a START of its own. False, with
    // nothing kept, once no next mirror will come: the caller closes it then.
    bool LeaveOpen(uint64_t generation);
    // Whether a transfer was left open (and the generation to close it at); forgets it.
    bool TakeOpen(uint64_t& generation);
    // No next mirror will come. What was left open before stays here, for the one who tells the
    // device to let go of the block's last mirror there to take (TakeAbandonedOpen) and close.
    void Abandon();
    // TakeOpen, once abandoned; false while a next mirror may still come.
    bool TakeAbandonedOpen(uint64_t& generation);

private:
    std::mutex mutex;
    std::vector<Range> ranges;
    bool open = false;
    uint64_t openGeneration = 0;
    bool abandoned = false;
    bool handedOver = false;
};
