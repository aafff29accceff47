// Named statistics of one sparse device: counters (integer samples with a running total) and
// timers (durations in nanoseconds). A device sends them as a qz.st.StatsCollection; the server
// turns a received collection back into a VirtualDeviceStats and writes its rows to files.
//
// Totals and samples wrap as signed integers of their width; nothing here fails or logs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qz {
namespace st {
class StatsCollection;
}  // namespace st
}  // namespace qz

// The identity of one statistic. Keys are ordered by id alone: two keys with the same id are the
// same statistic, and the name first stored stays.
struct StatKey {
    StatKey(uint32_t id, const std::string& name) : id(id), name(name) {}

    uint32_t id;
    std::string name;

    bool operator<(const StatKey& other) const { return id < other.id; }
};

struct CounterStats {
    int64_t total = 0;
    int32_t count = 0;
    int32_t min = 0;
    int32_t max = 0;
    int32_t last = 0;
};

struct TimerStats {
    int64_t total = 0;
    int32_t count = 0;
    int64_t min = 0;
    int64_t max = 0;
    int64_t last = 0;
};

class VirtualDeviceStats {
public:
    using Counters = std::map<StatKey, CounterStats>;
    using Timers = std::map<StatKey, TimerStats>;

    // Each creates a missing entry first and returns the new sample count.
    int32_t IncrementCounter(const StatKey& key, int32_t amount = 1);
    int32_t DecrementCounter(const StatKey& key, int32_t amount = 1);
    int32_t SetCounter(const StatKey& key, int32_t value);
    void ResetCounter(const StatKey& key);
    CounterStats& GetCounter(const StatKey& key);

    int32_t AddTimerSample(const StatKey& key, int64_t durationNs);
    void ResetTimer(const StatKey& key);
    TimerStats& GetTimer(const StatKey& key);

    const Counters& GetCounters() const { return counters; }
    const Timers& GetTimers() const { return timers; }

    // Replaces the message's content: every counter, then every timer, in id order.
    void ToMessage(qz::st::StatsCollection& message) const;
    // Replaces this object's content with the message's; of entries of one kind sharing an id,
    // the first stays.
    void FromMessage(const qz::st::StatsCollection& message);

private:
    Counters counters;
    Timers timers;
};

// Measures from its construction to its end and adds the duration to a timer.
class ScopedStatsTimer {
public:
    ScopedStatsTimer(const StatKey& key, VirtualDeviceStats& stats);
    ~ScopedStatsTimer();

    ScopedStatsTimer(const ScopedStatsTimer&) = delete;
    ScopedStatsTimer& operator=(const ScopedStatsTimer&) = delete;

private:
    StatKey key;
    int64_t start;
    VirtualDeviceStats& stats;
};

// Nanoseconds of a monotonic clock.
int64_t GetStatsClockNs();

// total / count in single precision; 0 without samples.
float GetAverage(const CounterStats& stats);
float GetAverage(const TimerStats& stats);

// The seven texts of a stats file line: name, total, count, average ("%f"), min, max, last.
std::vector<std::string> MakeCounterRow(const StatKey& key, const CounterStats& stats);
std::vector<std::string> MakeTimerRow(const StatKey& key, const TimerStats& stats);
