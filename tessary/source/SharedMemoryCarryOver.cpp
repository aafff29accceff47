/*
 * Implements the carry-over's bounded range list and its open-transfer hand-off. Each method locks
 * the one mutex, so the manager's thread and an ending mirror's thread may call them concurrently.
 * Ranges accumulate until Take empties them. An open transfer moves from LeaveOpen to TakeOpen,
 * and Abandon decides who may take it.
 */
#include "SharedMemoryCarryOver.h"

#include <algorithm>
#include <cstdint>

// Example: into {10, 5} and range {30, 4} give end 34, offset 10 and length 24, so the gap from 15
// to 30 is covered too. EndOf keeps either end from wrapping.
void SharedMemoryCarryOver::Cover(Range& into, const Range& range) {
    const uint64_t end = std::max(EndOf(into.offset, into.length), EndOf(range.offset, range.length));
    into.offset = std::min(into.offset, range.offset);
    into.length = end - into.offset;
}

void SharedMemoryCarryOver::Add(uint64_t offset, uint64_t length) {
    std::lock_guard<std::mutex> lock(mutex);
    if (ranges.size() < kMaxRanges) {
        ranges.push_back({offset, length});
    } else {
        Cover(ranges.back(), {offset, length});
    }
}

void SharedMemoryCarryOver::MarkHandedOver() {
    std::lock_guard<std::mutex> lock(mutex);
    handedOver = true;
}

bool SharedMemoryCarryOver::IsHandedOver() {
    std::lock_guard<std::mutex> lock(mutex);
    return handedOver;
}

std::vector<SharedMemoryCarryOver::Range> SharedMemoryCarryOver::Take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Range> taken;
    taken.swap(ranges);
    return taken;
}

bool SharedMemoryCarryOver::LeaveOpen(uint64_t generation) {
    std::lock_guard<std::mutex> lock(mutex);
    if (abandoned) {
        return false;
    }
    open = true;
    openGeneration = generation;
    return true;
}

bool SharedMemoryCarryOver::TakeOpen(uint64_t& generation) {
    std::lock_guard<std::mutex> lock(mutex);
    // The generation is written even when nothing was open, so callers must go by the return
    // value.
    generation = openGeneration;
    const bool wasOpen = open;
    open = false;
    return wasOpen;
}

void SharedMemoryCarryOver::Abandon() {
    std::lock_guard<std::mutex> lock(mutex);
    abandoned = true;
}

// The flag is checked in its own scope so the lock is released before TakeOpen takes it again;
// std::mutex is not recursive.
bool SharedMemoryCarryOver::TakeAbandonedOpen(uint64_t& generation) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!abandoned) {
            return false;
        }
    }
    return TakeOpen(generation);
}
