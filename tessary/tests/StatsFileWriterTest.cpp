// The statistics files: rows in id order, the exact field format, and what happens to a file
// that cannot be written.
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "StatsFileWriter.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "VirtualDeviceStats.h"
#include "stats.pb.h"

namespace {

// Three counters and one timer, chosen to test sorting, negative values, a comma inside a name,
// 64-bit values and a sample count of zero.
qz::st::StatsCollection MakeCollection() {
    qz::st::StatsCollection stats;
    auto addCounter = [&](uint32_t id, const std::string& name, int64_t total, int32_t count, int32_t min,
                          int32_t max, int32_t last) {
        qz::st::CounterData* counter = stats.add_counters();
        counter->set_id(id);
        counter->set_name(name);
        counter->set_total(total);
        counter->set_count(count);
        counter->set_min(min);
        counter->set_max(max);
        counter->set_last(last);
    };
    // Listed out of id order, with a name that sorts before the first one.
    addCounter(2, "alpha", 30, 4, 5, 10, 7);
    // Id 1 must come first in the output even though its name sorts after "alpha"; its average is
    // -9 / 2 = -4.5.
    addCounter(1, "beta", -9, 2, -5, -4, -4);
    addCounter(3, "with,comma", 0, 0, 0, 0, 0);
    qz::st::TimerData* timer = stats.add_timers();
    timer->set_id(7);
    timer->set_name("frame");
    // 3000000000 and 5000000000 do not fit in 32 bits, so these values check that the whole 64-bit
    // value is written.
    timer->set_total(3000000000LL);
    timer->set_count(0);
    timer->set_min(-1);
    timer->set_max(5000000000LL);
    timer->set_last(2);
    return stats;
}

// Each row is name, total, count, average, min, max and last, with the average written to six
// decimals: for alpha, 30 / 4 gives "7.500000". A name with a comma is written unquoted, so its
// row shows one field more.
TEST(StatsFileWriterTest, RowsFollowIdsWithTheExactFields) {
    VirtualDeviceStats tables;
    tables.FromMessage(MakeCollection());
    EXPECT_EQ(StatsFileWriter::Render(tables.GetCounters()),
              "beta,-9,2,-4.500000,-5,-4,-4\n"
              "alpha,30,4,7.500000,5,10,7\n"
              "with,comma,0,0,0.000000,0,0,0\n");
    // A timer without samples has the average 0, whatever its total.
    EXPECT_EQ(StatsFileWriter::Render(tables.GetTimers()), "frame,3000000000,0,0.000000,-1,5000000000,2\n");
}

TEST(StatsFileWriterTest, EachWriteReplacesTheFileAndAnEmptyTableLeavesItEmpty) {
    testsupport::TempDir directory;
    const std::string path = directory / "device-counter-stats.log";
    VirtualDeviceStats tables;
    tables.FromMessage(MakeCollection());
    StatsFileWriter::WriteStatsToDisk(path, tables.GetCounters());
    // Only the first row is checked: id 1 ("beta") comes first.
    EXPECT_EQ(testclient::ReadFile(path).substr(0, 5), "beta,");

    VirtualDeviceStats empty;
    // Writing an empty table must leave the file empty, which shows that each write truncates the
    // file and does not append.
    StatsFileWriter::WriteStatsToDisk(path, empty.GetCounters());
    EXPECT_EQ(testclient::ReadFile(path), "");
}

TEST(StatsFileWriterTest, AFileThatCannotBeOpenedIsOnlyLogged) {
    testsupport::TempDir directory;
    // The "missing" directory is never created, so opening the file fails. The write must log once
    // and return normally.
    const std::string path = directory / "missing/device-timer-stats.log";
    LogCapture log;
    VirtualDeviceStats tables;
    tables.FromMessage(MakeCollection());
    StatsFileWriter::WriteStatsToDisk(path, tables.GetTimers());
    EXPECT_EQ(log.Count("Unable to open '" + path + "' for stats logging!"), 1);
}

}  // namespace
