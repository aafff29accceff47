// The ring buffer: overflow drops the oldest, pops from both ends, resizing larger and smaller
// keeps the newest in age order, and every element is destroyed exactly once.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <vector>

#include "CircularBuffer.h"
#include "LogCapture.h"



namespace {

// Counts live instances so that leaks and double destruction show.
struct Tracked {
    // Constructions minus destructions across all instances; the fixture resets it and expects 0
    // after each test.
    static int live;
    // -1 marks a default-made instance and -2 a moved-from one, so a stale value stands out.
    int value = -1;
    Tracked() { ++live; }
    explicit Tracked(int v) : value(v) { ++live; }
    Tracked(const Tracked& other) : value(other.value) { ++live; }
    Tracked(Tracked&& other) noexcept : value(other.value) {
        other.value = -2;
        ++live;
    }
    Tracked& operator=(const Tracked&) = default;
    // Assignment neither creates nor destroys an instance, so live stays untouched.
    Tracked& operator=(Tracked&& other) noexcept {
        value = other.value;
        other.value = -2;
        return *this;
    }
    ~Tracked() { --live; }
};
int Tracked::live = 0;

// Both ends are inclusive, so 1..21 pushes 21 elements.
void PushRange(CircularBuffer<Tracked>& buffer, int first, int last) {
    for (int i = first; i <= last; ++i) {
        buffer.Push(Tracked(i));
    }
}

std::vector<int> DrainOldestFirst(CircularBuffer<Tracked>& buffer) {
    std::vector<int> values;
    // The single live instance that the pops move into; it is destroyed when the function returns.
    Tracked out;
    while (buffer.PopOldest(out)) {
        values.push_back(out.value);
    }
    return values;
}

class CircularBufferTest : public ::testing::Test {
protected:
    void SetUp() override { Tracked::live = 0; }
    // Runs after the test's locals are destroyed, so a nonzero count means an element was leaked
    // or destroyed twice.
    void TearDown() override { EXPECT_EQ(0, Tracked::live) << "every element destroyed exactly once"; }
};

}  // namespace

TEST_F(CircularBufferTest, FullBufferDropsTheOldest) {
    CircularBuffer<Tracked> buffer(20);
    PushRange(buffer, 1, 21);
    EXPECT_EQ(20u, buffer.GetCount());
    EXPECT_EQ(20, Tracked::live) << "the dropped element was released";
    // The read and write indices coincide both when the buffer is empty and when it is full; here
    // it is full after 21 pushes into 20 slots.
    EXPECT_EQ(buffer.GetReadIndex(), buffer.GetWriteIndex());

    Tracked out;
    ASSERT_TRUE(buffer.PopOldest(out));
    // The 21st push dropped element 1, so 2 is now the oldest.
    EXPECT_EQ(2, out.value);
    ASSERT_TRUE(buffer.PopNewest(out));
    EXPECT_EQ(21, out.value);
    EXPECT_EQ(18u, buffer.GetCount());
}

TEST_F(CircularBufferTest, PopsOfAnEmptyBufferLeaveTheOutputAlone) {
    CircularBuffer<Tracked> buffer(3);
    Tracked out(7);
    EXPECT_FALSE(buffer.PopOldest(out));
    EXPECT_FALSE(buffer.PopNewest(out));
    EXPECT_EQ(7, out.value);
}

TEST_F(CircularBufferTest, PushAfterPopNewestRefillsThatSlot) {
    CircularBuffer<Tracked> buffer(4);
    PushRange(buffer, 1, 3);
    Tracked out;
    ASSERT_TRUE(buffer.PopNewest(out));
    EXPECT_EQ(3, out.value);
    // PopNewest steps the write index back from 3 to 2, and the next push fills that slot again.
    EXPECT_EQ(2u, buffer.GetWriteIndex());
    buffer.Push(Tracked(9));
    EXPECT_EQ(3u, buffer.GetWriteIndex());
    EXPECT_EQ((std::vector<int>{1, 2, 9}), DrainOldestFirst(buffer));
}

// Interleaved pushes and pops against a reference queue, across many wraps.
TEST_F(CircularBufferTest, AgreesWithAReferenceQueueAcrossWraps) {
    const uint64_t capacity = 7;
    CircularBuffer<Tracked> buffer(capacity);
    std::deque<int> model;
    std::mt19937 random(12345);
    for (int step = 0; step < 5000; ++step) {
        // Actions 0 and 1 push, 2 pops the oldest and 3 pops the newest, so about half the steps
        // push; the fixed seed makes runs repeatable.
        int action = random() % 4;
        Tracked out;
        if (action <= 1) {
            buffer.Push(Tracked(step));
            model.push_back(step);
            // The model copies the buffer's rule of dropping its oldest element when full.
            if (model.size() > capacity) {
                model.pop_front();
            }
        } else if (action == 2) {
            bool popped = buffer.PopOldest(out);
            ASSERT_EQ(!model.empty(), popped);
            if (popped) {
                ASSERT_EQ(model.front(), out.value);
                model.pop_front();
            }
        } else {
            bool popped = buffer.PopNewest(out);
            ASSERT_EQ(!model.empty(), popped);
            if (popped) {
                ASSERT_EQ(model.back(), out.value);
                model.pop_back();
            }
        }
        ASSERT_EQ(model.size(), buffer.GetCount());
        // The temporary passed to Push is already gone here, so only the held elements and out
        // remain.
        ASSERT_EQ(static_cast<int>(model.size()) + 1, Tracked::live) << "held elements and `out`";
    }
}

TEST_F(CircularBufferTest, ResizeSmallerKeepsTheNewestInAgeOrder) {
    CircularBuffer<Tracked> buffer(20);
    PushRange(buffer, 1, 8);
    // Putting eight elements into five slots drops 1, 2 and 3 and packs 4..8 from slot 0, leaving
    // the buffer full again.
    ASSERT_TRUE(buffer.Resize(5));
    EXPECT_EQ(5u, buffer.GetCapacity());
    EXPECT_EQ(5u, buffer.GetCount());
    EXPECT_EQ(5, Tracked::live) << "the three oldest were released";
    EXPECT_EQ(0u, buffer.GetReadIndex());
    EXPECT_EQ(0u, buffer.GetWriteIndex());

    buffer.Push(Tracked(9));  // full: drops 4, the oldest kept
    EXPECT_EQ((std::vector<int>{5, 6, 7, 8, 9}), DrainOldestFirst(buffer));
}

TEST_F(CircularBufferTest, ResizeLargerPutsTheElementsAtTheEnd) {
    CircularBuffer<Tracked> buffer(20);
    PushRange(buffer, 1, 25);  // wrapped: holds 6..25
    Tracked out;
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(buffer.PopOldest(out));  // holds 18..25
    }
    ASSERT_TRUE(buffer.Resize(30));
    EXPECT_EQ(30u, buffer.GetCapacity());
    EXPECT_EQ(8u, buffer.GetCount());
    // The eight kept elements go to the last slots, 22..29 of 30, so the next push wraps to slot
    // 0.
    EXPECT_EQ(22u, buffer.GetReadIndex());
    EXPECT_EQ(0u, buffer.GetWriteIndex());
    buffer.Push(Tracked(26));
    EXPECT_EQ((std::vector<int>{18, 19, 20, 21, 22, 23, 24, 25, 26}), DrainOldestFirst(buffer));
}

TEST_F(CircularBufferTest, ResizeOfAnEmptyBuffer) {
    CircularBuffer<Tracked> buffer(20);
    ASSERT_TRUE(buffer.Resize(10));
    EXPECT_EQ(10u, buffer.GetCapacity());
    EXPECT_EQ(0u, buffer.GetCount());
    // After an empty buffer is resized, both indices restart at 0 and the new capacity governs
    // overflow: 11 pushes leave 10.
    EXPECT_EQ(0u, buffer.GetReadIndex());
    EXPECT_EQ(0u, buffer.GetWriteIndex());
    PushRange(buffer, 1, 11);
    EXPECT_EQ(10u, buffer.GetCount());
}

TEST_F(CircularBufferTest, ZeroAndUnchangedCapacitiesAreIgnored) {
    LogCapture log(5);
    // A zero capacity falls back to 20 and logs this once.
    CircularBuffer<Tracked> zero(0);
    EXPECT_EQ(20u, zero.GetCapacity());
    EXPECT_EQ(1, log.Count("Zero capacity passed to circular buffer. Using the default of 20 instead."));

    CircularBuffer<Tracked> buffer(4);
    PushRange(buffer, 1, 3);
    EXPECT_FALSE(buffer.Resize(0));
    EXPECT_EQ(1, log.Count("Resize ignored. Reason: capacity is zero"));
    // An unchanged capacity is logged as ignored yet reports success, and the contents stay put.
    EXPECT_TRUE(buffer.Resize(4));
    EXPECT_EQ(1, log.Count("Resize ignored. Reason: new capacity is identical to current"));
    EXPECT_EQ(4u, buffer.GetCapacity());
    EXPECT_EQ((std::vector<int>{1, 2, 3}), DrainOldestFirst(buffer));
}

TEST_F(CircularBufferTest, ResizeThatCannotAllocateKeepsTheOldBuffer) {
    CircularBuffer<Tracked> buffer(4);
    PushRange(buffer, 1, 6);  // wrapped: holds 3..6
    const uint64_t readIndex = buffer.GetReadIndex();
    // The first case cannot be turned into a byte size; the second multiplies without overflow,
    // but no allocation of that size succeeds.
    const uint64_t cases[] = {
        std::numeric_limits<uint64_t>::max(),               // the size overflows
        std::numeric_limits<size_t>::max() / sizeof(Tracked),  // fits the arithmetic, not the machine
    };
    for (uint64_t capacity : cases) {
        LogCapture log(5);
        EXPECT_FALSE(buffer.Resize(capacity)) << capacity;
        EXPECT_EQ(1, log.Count("Failed to allocate")) << capacity;
        // A failed resize leaves the capacity, count and read index as they were, and the contents
        // drain unchanged.
        EXPECT_EQ(4u, buffer.GetCapacity());
        EXPECT_EQ(4u, buffer.GetCount());
        EXPECT_EQ(readIndex, buffer.GetReadIndex());
    }
    EXPECT_EQ((std::vector<int>{3, 4, 5, 6}), DrainOldestFirst(buffer));
}

TEST_F(CircularBufferTest, ClearReleasesEverythingAndStartsOver) {
    CircularBuffer<Tracked> buffer(20);
    // Pushes past capacity so that Clear starts from a wrapped buffer.
    PushRange(buffer, 1, 27);
    buffer.Clear();
    // Clear destroys the elements at once, not only when the buffer itself is destroyed.
    EXPECT_EQ(0, Tracked::live);
    EXPECT_EQ(0u, buffer.GetCount());
    EXPECT_EQ(0u, buffer.GetReadIndex());
    EXPECT_EQ(0u, buffer.GetWriteIndex());
    // After Clear the buffer fills from slot 0 like a new one.
    PushRange(buffer, 1, 2);
    EXPECT_EQ((std::vector<int>{1, 2}), DrainOldestFirst(buffer));
}
