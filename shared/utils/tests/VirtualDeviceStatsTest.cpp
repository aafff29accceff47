// Statistics counters and timers, their messages and their file rows.
#include <gtest/gtest.h>

#include <climits>
#include <thread>

#include "TestSupport.h"
#include "VirtualDeviceStats.h"
#include "stats.pb.h"

namespace {

// Builds an expected row in column order: name, total, count, average, min, max and last.
std::vector<std::string> Row(const char* name, const char* total, const char* count, const char* average,
                             const char* min, const char* max, const char* last) {
    return {name, total, count, average, min, max, last};
}

}  // namespace

TEST(VirtualDeviceStatsTest, CounterSamples) {
    VirtualDeviceStats stats;
    StatKey frames(1, "frames");
    // IncrementCounter returns the new sample count.
    EXPECT_EQ(1, stats.IncrementCounter(frames, 5));
    const CounterStats& counter = stats.GetCounter(frames);
    EXPECT_EQ(5, counter.total);
    EXPECT_EQ(1, counter.count);
    EXPECT_EQ(5, counter.min);
    EXPECT_EQ(5, counter.max);
    EXPECT_EQ(5, counter.last);

    // A decrement is recorded as a sample of -2: the total becomes 5 - 2 = 3, the count 2, and min
    // and last -2.
    EXPECT_EQ(2, stats.DecrementCounter(frames, 2));
    EXPECT_EQ(3, counter.total);
    EXPECT_EQ(-2, counter.min);
    EXPECT_EQ(5, counter.max);
    EXPECT_EQ(-2, counter.last);

    StatKey set(2, "set");
    stats.IncrementCounter(set, 100);
    // SetCounter counts as a sample (count 2) and sets the total to 7.
    EXPECT_EQ(2, stats.SetCounter(set, 7));
    EXPECT_EQ(7, stats.GetCounter(set).total);
    EXPECT_EQ(7, stats.GetCounter(set).last);

    // The default amount is one; a key with another name but the same id is the same counter.
    stats.IncrementCounter(StatKey(1, "renamed"));
    // The key matches by id, so the total goes from 3 to 4 and the first name is kept.
    EXPECT_EQ(4, counter.total);
    EXPECT_EQ("frames", stats.GetCounters().begin()->first.name);

    stats.ResetCounter(frames);
    EXPECT_EQ(0, counter.total);
    EXPECT_EQ(0, counter.count);
    EXPECT_EQ(1, stats.IncrementCounter(frames, -9));
    // After the reset, the sample -9 sets both min and max.
    EXPECT_EQ(-9, counter.max) << "the first sample after a reset sets min and max";

    // Overflow wraps instead of failing.
    StatKey wrap(3, "wrap");
    stats.SetCounter(wrap, INT32_MIN);
    // INT32_MIN minus INT32_MIN gives a total of 0. The sample is the negated amount, which wraps
    // back to INT32_MIN.
    stats.DecrementCounter(wrap, INT32_MIN);
    EXPECT_EQ(0, stats.GetCounter(wrap).total);
    EXPECT_EQ(INT32_MIN, stats.GetCounter(wrap).last);
}

TEST(VirtualDeviceStatsTest, TimerSamples) {
    VirtualDeviceStats stats;
    StatKey latency(4, "latency");
    EXPECT_EQ(1, stats.AddTimerSample(latency, 300));
    EXPECT_EQ(2, stats.AddTimerSample(latency, 100));
    EXPECT_EQ(3, stats.AddTimerSample(latency, 200));
    const TimerStats& timer = stats.GetTimer(latency);
    // The total is 300 + 100 + 200 = 600, and last is the latest sample, 200.
    EXPECT_EQ(600, timer.total);
    EXPECT_EQ(100, timer.min);
    EXPECT_EQ(300, timer.max);
    EXPECT_EQ(200, timer.last);
    stats.ResetTimer(latency);
    EXPECT_EQ(0, timer.count);

    StatKey scoped(5, "scoped");
    auto before = GetStatsClockNs();
    {
        // The timer records one sample when its scope ends. The wait makes sure more than
        // 1,000,000 clock units pass first.
        ScopedStatsTimer measure(scoped, stats);
        testsupport::WaitFor([&] { return GetStatsClockNs() - before > 1000000; });
    }
    EXPECT_EQ(1, stats.GetTimer(scoped).count);
    EXPECT_GT(stats.GetTimer(scoped).last, 1000000);
    EXPECT_LE(stats.GetTimer(scoped).last, GetStatsClockNs() - before);
}

TEST(VirtualDeviceStatsTest, MessagesRoundTripInIdOrder) {
    VirtualDeviceStats stats;
    // Counters are added in id order 3, 1, 2, with timer ids 10 higher. The message must list both
    // sorted by id.
    for (uint32_t id : {3u, 1u, 2u}) {
        stats.IncrementCounter(StatKey(id, "c" + std::to_string(id)), static_cast<int32_t>(id * 10));
        stats.AddTimerSample(StatKey(id + 10, "t" + std::to_string(id)), id * 1000);
    }
    qz::st::StatsCollection message;
    message.add_counters();  // whatever was there is replaced
    stats.ToMessage(message);
    ASSERT_TRUE(message.IsInitialized());
    ASSERT_EQ(3, message.counters_size());
    ASSERT_EQ(3, message.timers_size());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(static_cast<uint32_t>(i + 1), message.counters(i).id());
        EXPECT_EQ(static_cast<uint32_t>(i + 11), message.timers(i).id());
    }
    EXPECT_EQ("c2", message.counters(1).name());
    // Counter id 2 has the name "c2" and the total 2 * 10 = 20.
    EXPECT_EQ(20, message.counters(1).total());

    VirtualDeviceStats copy;
    copy.IncrementCounter(StatKey(99, "stale"));
    copy.FromMessage(message);
    qz::st::StatsCollection again;
    copy.ToMessage(again);
    // The stale counter is not carried over, since the copy's message serializes to the same
    // bytes.
    EXPECT_EQ(message.SerializeAsString(), again.SerializeAsString());

    // Of two entries with one id, the first stays.
    qz::st::StatsCollection doubled;
    for (const char* name : {"first", "second"}) {
        qz::st::CounterData* data = doubled.add_counters();
        data->set_name(name);
        data->set_id(7);
        // The total is the name's first byte, which shows which of the two entries stayed.
        data->set_total(name[0]);
        data->set_count(1);
        data->set_min(0);
        data->set_max(0);
        data->set_last(0);
    }
    copy.FromMessage(doubled);
    ASSERT_EQ(1u, copy.GetCounters().size());
    EXPECT_EQ("first", copy.GetCounters().begin()->first.name);
    EXPECT_EQ('f', copy.GetCounters().begin()->second.total);
    // FromMessage replaces everything, so the timers loaded earlier are gone.
    EXPECT_TRUE(copy.GetTimers().empty());
}

TEST(VirtualDeviceStatsTest, RowsAndAverages) {
    CounterStats counter;
    counter.total = 10;
    counter.count = 4;
    counter.min = -1;
    counter.max = 6;
    counter.last = 2;
    // The average 10 / 4 = 2.5 is printed with six decimals.
    EXPECT_EQ(Row("frames", "10", "4", "2.500000", "-1", "6", "2"), MakeCounterRow(StatKey(1, "frames"), counter));
    // With a count of zero, the average is 0 rather than a division by zero.
    EXPECT_EQ(Row("empty", "0", "0", "0.000000", "0", "0", "0"), MakeCounterRow(StatKey(2, "empty"), CounterStats()));

    TimerStats timer;
    timer.total = 123456789;
    timer.count = 1;
    timer.min = timer.max = timer.last = 123456789;
    // The division is done in single precision.
    EXPECT_EQ(Row("t", "123456789", "1", "123456792.000000", "123456789", "123456789", "123456789"),
              MakeTimerRow(StatKey(3, "t"), timer));
    EXPECT_FLOAT_EQ(2.5f, GetAverage(counter));
    EXPECT_EQ(0.0f, GetAverage(TimerStats()));
}
