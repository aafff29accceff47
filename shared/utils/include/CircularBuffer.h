// A fixed-capacity ring of elements. When full, a push replaces the oldest element, so a writer
// never waits and never fails. Not thread-safe: the owner locks around it.
//
// Slots are raw storage: an element is constructed when pushed into an empty slot, assigned over
// when it replaces the oldest, and moved out (leaving the slot empty) when popped. Push and pop
// never allocate; only the constructor and Resize do.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "Log.h"

template <typename T>
class CircularBuffer {
    static_assert(alignof(T) <= alignof(std::max_align_t), "slots come from malloc");

public:
    static constexpr uint64_t kDefaultCapacity = 20;

    // A capacity of 0 is taken as the default. Throws std::bad_alloc when the slots cannot be had.
    explicit CircularBuffer(uint64_t capacity) {
        if (capacity == 0) {
            QZLOG_WARNING("Zero capacity passed to circular buffer. Using the default of %llu instead.",
                          static_cast<unsigned long long>(kDefaultCapacity));
            capacity = kDefaultCapacity;
        }
        slots = Allocate(capacity);
        if (!slots) {
            throw std::bad_alloc();
        }
        this->capacity = capacity;
    }

    ~CircularBuffer() { Clear(); }

    CircularBuffer(const CircularBuffer&) = delete;
    CircularBuffer& operator=(const CircularBuffer&) = delete;

    // Adds a copy as the newest element; when full, the oldest is released.
    void Push(const T& element) {
        if (count < capacity) {
            new (Slot(writeIndex)) T(element);
            ++count;
        } else {
            *Slot(writeIndex) = element;
        }
        writeIndex = Next(writeIndex);
        if (count == capacity) {
            readIndex = writeIndex;
        }
    }

    // Moves the oldest element into `out`; false (out untouched) when empty.
    bool PopOldest(T& out) {
        if (count == 0) {
            return false;
        }
        TakeSlot(readIndex, out);
        readIndex = Next(readIndex);
        --count;
        return true;
    }

    // Moves the newest element into `out`; false (out untouched) when empty.
    bool PopNewest(T& out) {
        if (count == 0) {
            return false;
        }
        writeIndex = Previous(writeIndex);
        TakeSlot(writeIndex, out);
        --count;
        return true;
    }

    // Releases every element; the indexes start over at 0.
    void Clear() {
        uint64_t index = readIndex;
        for (uint64_t i = 0; i < count; ++i) {
            Slot(index)->~T();
            index = Next(index);
        }
        count = 0;
        readIndex = 0;
        writeIndex = 0;
    }

    // Changes the capacity, keeping the newest elements that fit, in age order at the end of the
    // new slots. A capacity of 0 (false) or the current one (true) is ignored with a warning.
    // When the new slots cannot be allocated the buffer is left as it was and the result is false.
    bool Resize(uint64_t newCapacity) {
        if (newCapacity == 0 || newCapacity == capacity) {
            QZLOG_WARNING("Resize ignored. Reason: %s",
                          newCapacity == 0 ? "capacity is zero" : "new capacity is identical to current");
            return newCapacity != 0;
        }
        SlotArray newSlots = Allocate(newCapacity);
        if (!newSlots) {
            QZLOG_ERROR("Failed to allocate %llu slots; the buffer keeps its capacity of %llu",
                        static_cast<unsigned long long>(newCapacity),
                        static_cast<unsigned long long>(capacity));
            return false;
        }
        T* target = reinterpret_cast<T*>(newSlots.get());
        uint64_t keep = std::min(count, newCapacity);
        for (uint64_t i = 0; i < keep; ++i) {
            writeIndex = Previous(writeIndex);
            T* source = Slot(writeIndex);
            new (target + (newCapacity - 1 - i)) T(std::move(*source));
            source->~T();
        }
        for (uint64_t i = keep; i < count; ++i) {
            writeIndex = Previous(writeIndex);
            Slot(writeIndex)->~T();
        }
        readIndex = keep > 0 ? newCapacity - keep : 0;
        writeIndex = 0;
        count = keep;
        slots = std::move(newSlots);
        capacity = newCapacity;
        return true;
    }

    uint64_t GetCount() const { return count; }
    uint64_t GetCapacity() const { return capacity; }
    uint64_t GetReadIndex() const { return readIndex; }
    uint64_t GetWriteIndex() const { return writeIndex; }

private:
    struct FreeSlots {
        void operator()(void* memory) const { std::free(memory); }
    };
    using SlotArray = std::unique_ptr<void, FreeSlots>;

    // Null when the size does not fit the address space or malloc refuses it.
    static SlotArray Allocate(uint64_t slotCount) {
        if (slotCount > std::numeric_limits<size_t>::max() / sizeof(T)) {
            return SlotArray();
        }
        return SlotArray(std::malloc(static_cast<size_t>(slotCount) * sizeof(T)));
    }

    T* Slot(uint64_t index) { return reinterpret_cast<T*>(slots.get()) + index; }
    uint64_t Next(uint64_t index) const { return index + 1 == capacity ? 0 : index + 1; }
    uint64_t Previous(uint64_t index) const { return index == 0 ? capacity - 1 : index - 1; }

    void TakeSlot(uint64_t index, T& out) {
        T* element = Slot(index);
        out = std::move(*element);
        element->~T();
    }

    uint64_t count = 0;
    uint64_t readIndex = 0;
    uint64_t writeIndex = 0;
    uint64_t capacity = 0;
    SlotArray slots;
};
