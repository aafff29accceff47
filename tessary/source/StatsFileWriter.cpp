/*
 * Renders a device's counter or timer snapshot as comma-separated rows and writes them over a
 * file. Render builds the whole text in memory first, one row per map entry in the map's iteration
 * order; WriteStatsToDisk then writes that text in a single pass.
 */
#include "StatsFileWriter.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "FileUtils.h"
#include "Log.h"
#include "StringUtils.h"

namespace {

// Joins the fields with commas and ends the row with a newline. Fields go in as they are,
// unquoted, so an empty list gives just "\n".
void AppendRow(std::string& text, const std::vector<std::string>& fields) {
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            text.push_back(',');
        }
        text.append(fields[i]);
    }
    text.push_back('\n');
}

void WriteText(const std::string& path, const std::string& text) {
    // Mode "w" empties the file once it opens, so empty text leaves an empty file. The unique_ptr
    // closes it with fclose on every return.
    std::unique_ptr<FILE, int (*)(FILE*)> file(OpenSharedFile(path, "w"), &std::fclose);
    if (!file) {
        QZLOG_ERROR("Unable to open '%s' for stats logging!", LogSafeText(path).c_str());
        return;
    }
    if (!text.empty()) {
        std::fwrite(text.data(), 1, text.size(), file.get());
    }
}

}  // namespace

std::string StatsFileWriter::Render(const VirtualDeviceStats::Counters& counters) {
    std::string text;
    for (const auto& entry : counters) {
        AppendRow(text, MakeCounterRow(entry.first, entry.second));
    }
    return text;
}

std::string StatsFileWriter::Render(const VirtualDeviceStats::Timers& timers) {
    std::string text;
    for (const auto& entry : timers) {
        AppendRow(text, MakeTimerRow(entry.first, entry.second));
    }
    return text;
}

void StatsFileWriter::WriteStatsToDisk(const std::string& path, const VirtualDeviceStats::Counters& counters) {
    WriteText(path, Render(counters));
}

void StatsFileWriter::WriteStatsToDisk(const std::string& path, const VirtualDeviceStats::Timers& timers) {
    WriteText(path, Render(timers));
}
