/*
 * Collects per-key counter and timer statistics, each holding a total, a sample count, min, max
 * and the last sample. It converts them to and from a protobuf StatsCollection and into table
 * rows. GetCounter and GetTimer create a default entry on first use, so any update or reset leaves
 * the key in the map and in later exports. Counts and totals wrap instead of overflowing.
 * ScopedStatsTimer times a scope on the steady clock and feeds AddTimerSample when it is
 * destroyed.
 */
#include "VirtualDeviceStats.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "stats.pb.h"

namespace {

// Wrapping arithmetic without the undefined behaviour of signed overflow.
int64_t WrapAdd(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
// The most negative value negates to itself.
int32_t WrapNegate(int32_t value) {
    return static_cast<int32_t>(0u - static_cast<uint32_t>(value));
}
int32_t WrapIncrement(int32_t value) {
    return static_cast<int32_t>(static_cast<uint32_t>(value) + 1u);
}

// The first sample after a reset sets min, max and last; later samples widen min and max. Returns
// the new sample count.
int32_t AddCounterSample(CounterStats& stats, int32_t sample) {
    if (stats.count == 0) {
        stats.min = sample;
        stats.max = sample;
        stats.last = sample;
        stats.count = 1;
    } else {
        stats.min = std::min(stats.min, sample);
        stats.max = std::max(stats.max, sample);
        stats.last = sample;
        stats.count = WrapIncrement(stats.count);
    }
    return stats.count;
}

std::string FormatAverage(float average) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(average));
    return text;
}

}  // namespace

CounterStats& VirtualDeviceStats::GetCounter(const StatKey& key) {
    return counters[key];
}

TimerStats& VirtualDeviceStats::GetTimer(const StatKey& key) {
    return timers[key];
}

// min, max and last track the amounts passed, not the running total: incrementing by 3 and then 5
// gives total 8, min 3 and max 5.
int32_t VirtualDeviceStats::IncrementCounter(const StatKey& key, int32_t amount) {
    CounterStats& stats = GetCounter(key);
    stats.total = WrapAdd(stats.total, amount);
    return AddCounterSample(stats, amount);
}

int32_t VirtualDeviceStats::DecrementCounter(const StatKey& key, int32_t amount) {
    CounterStats& stats = GetCounter(key);
    // The total is reduced in 64 bits, while the recorded sample is the negated amount, so
    // decrementing by 5 records -5.
    stats.total = WrapAdd(stats.total, -static_cast<int64_t>(amount));
    return AddCounterSample(stats, WrapNegate(amount));
}

int32_t VirtualDeviceStats::SetCounter(const StatKey& key, int32_t value) {
    CounterStats& stats = GetCounter(key);
    // Overwrites the total, but the set value still joins min, max and count as one more sample.
    stats.total = value;
    return AddCounterSample(stats, value);
}

void VirtualDeviceStats::ResetCounter(const StatKey& key) {
    // Resets to defaults without erasing the key, which keeps appearing in ToMessage.
    GetCounter(key) = CounterStats();
}

int32_t VirtualDeviceStats::AddTimerSample(const StatKey& key, int64_t durationNs) {
    TimerStats& stats = GetTimer(key);
    if (stats.count == 0) {
        stats.min = durationNs;
        stats.max = durationNs;
    } else {
        stats.min = std::min(stats.min, durationNs);
        stats.max = std::max(stats.max, durationNs);
    }
    stats.total = WrapAdd(stats.total, durationNs);
    stats.count = WrapIncrement(stats.count);
    stats.last = durationNs;
    return stats.count;
}

void VirtualDeviceStats::ResetTimer(const StatKey& key) {
    GetTimer(key) = TimerStats();
}

void VirtualDeviceStats::ToMessage(qz::st::StatsCollection& message) const {
    // Clearing first leaves the message holding just this object's counters, followed by its
    // timers.
    message.Clear();
    for (const auto& entry : counters) {
        qz::st::CounterData* data = message.add_counters();
        data->set_name(entry.first.name);
        data->set_id(entry.first.id);
        data->set_total(entry.second.total);
        data->set_count(entry.second.count);
        data->set_min(entry.second.min);
        data->set_max(entry.second.max);
        data->set_last(entry.second.last);
    }
    for (const auto& entry : timers) {
        qz::st::TimerData* data = message.add_timers();
        data->set_name(entry.first.name);
        data->set_id(entry.first.id);
        data->set_total(entry.second.total);
        data->set_count(entry.second.count);
        data->set_min(entry.second.min);
        data->set_max(entry.second.max);
        data->set_last(entry.second.last);
    }
}

void VirtualDeviceStats::FromMessage(const qz::st::StatsCollection& message) {
    counters.clear();
    timers.clear();
    for (const qz::st::CounterData& data : message.counters()) {
        CounterStats stats;
        stats.total = data.total();
        stats.count = data.count();
        stats.min = data.min();
        stats.max = data.max();
        stats.last = data.last();
        // emplace keeps the first entry when the message repeats a key.
        counters.emplace(StatKey(data.id(), data.name()), stats);
    }
    for (const qz::st::TimerData& data : message.timers()) {
        TimerStats stats;
        stats.total = data.total();
        stats.count = data.count();
        stats.min = data.min();
        stats.max = data.max();
        stats.last = data.last();
        timers.emplace(StatKey(data.id(), data.name()), stats);
    }
}

// The referenced stats must outlive this timer, which records into them when it is destroyed.
ScopedStatsTimer::ScopedStatsTimer(const StatKey& key, VirtualDeviceStats& stats)
    : key(key), start(GetStatsClockNs()), stats(stats) {}

ScopedStatsTimer::~ScopedStatsTimer() {
    stats.AddTimerSample(key, GetStatsClockNs() - start);
}

// Steady-clock time is monotonic but has an arbitrary origin, so only differences between readings
// mean anything.
int64_t GetStatsClockNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Zero samples give 0; total 10 over 4 samples gives 2.5, which FormatAverage prints as
// "2.500000".
float GetAverage(const CounterStats& stats) {
    return stats.count == 0 ? 0.0f : static_cast<float>(stats.total) / static_cast<float>(stats.count);
}

float GetAverage(const TimerStats& stats) {
    return stats.count == 0 ? 0.0f : static_cast<float>(stats.total) / static_cast<float>(stats.count);
}

// The columns are name, total, count, average, min, max and last; the key id is left out.
std::vector<std::string> MakeCounterRow(const StatKey& key, const CounterStats& stats) {
    return {key.name,
            std::to_string(stats.total),
            std::to_string(stats.count),
            FormatAverage(GetAverage(stats)),
            std::to_string(stats.min),
            std::to_string(stats.max),
            std::to_string(stats.last)};
}

std::vector<std::string> MakeTimerRow(const StatKey& key, const TimerStats& stats) {
    return {key.name,
            std::to_string(stats.total),
            std::to_string(stats.count),
            FormatAverage(GetAverage(stats)),
            std::to_string(stats.min),
            std::to_string(stats.max),
            std::to_string(stats.last)};
}
