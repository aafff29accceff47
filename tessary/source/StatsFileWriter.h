// The statistics files of a sparse device: one file of counters and one of timers, each holding
// the device's latest snapshot. Every update rewrites a file whole: one row per statistic in
// ascending id order, the fields name, total, count, average, min, max and last separated by ","
// and no header.
#pragma once

#include <string>

#include "VirtualDeviceStats.h"

class StatsFileWriter {
public:
    // Writes the rows to `path`, replacing what it held. A file that cannot be opened is only
    // logged. Other processes may read the file meanwhile.
    static void WriteStatsToDisk(const std::string& path, const VirtualDeviceStats::Counters& counters);
    static void WriteStatsToDisk(const std::string& path, const VirtualDeviceStats::Timers& timers);

    // The text of the rows.
    static std::string Render(const VirtualDeviceStats::Counters& counters);
    static std::string Render(const VirtualDeviceStats::Timers& timers);
};
