// Runs the device-bridge tool `qzlink` for one device: lists the connected devices, asks a
// device's state and its package states, forwards host ports to the device and reverses device
// ports to the host, and removes those mappings again. Every mapping it makes is recorded, and the
// destructor removes whatever is still recorded.
//
// The tool is always run from an argument vector (never through a shell) with its output
// captured, and every run has a time limit: a tool that does not finish in time is killed and the
// run counts as failed, so a hung tool never freezes its caller. What the tool writes is kept up
// to a bound, and log lines show only the start of it, so a tool that floods its output costs
// neither unbounded memory nor unbounded log lines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "ProcessResult.h"

class QzlinkAccessor {
public:
    // Package states that GetPackageState reports.
    static constexpr int32_t kPackageNotReady = 0;
    static constexpr int32_t kPackageStartNotReg = 1;
    static constexpr int32_t kPackageRunning = 2;
    static constexpr int32_t kPackageOnPause = 3;
    static constexpr int32_t kPackagePaused = 4;
    static constexpr int32_t kPackageOnStop = 5;
    static constexpr int32_t kPackageSigkillSent = 6;
    static constexpr int32_t kPackageUnknown = 7;

    static constexpr std::chrono::milliseconds kDefaultRunTimeLimit{10000};
    // At most this much of each of the tool's output streams is kept (a process list of a busy
    // device is a few hundred KiB); the rest is read and thrown away, with a warning.
    static constexpr size_t kOutputLimit = 4 * 1024 * 1024;
    // At most this much of each stream is shown in a log line.
    static constexpr size_t kLoggedOutputLimit = 2048;

    // An empty serial lets the tool choose the device (no "-s" option). The tool is searched for
    // along the program search path.
    explicit QzlinkAccessor(const std::string& serial);
    // Uses the tool at `toolPath` instead of searching for it.
    QzlinkAccessor(const std::string& serial, const std::string& toolPath);
    // Removes every recorded mapping (forwards first, then reverses).
    ~QzlinkAccessor();

    QzlinkAccessor(const QzlinkAccessor&) = delete;
    QzlinkAccessor& operator=(const QzlinkAccessor&) = delete;

    // True when the tool was found.
    bool IsConfigured() const;
    // The serials of the connected devices, in the tool's order. False when the tool failed.
    bool GetConnectedDevices(std::vector<std::string>& serials);
    // True when the tool reports the device as connected.
    bool IsConnected();

    // Host port `localPort` reaches `devicePort` on the device; recorded for removal.
    bool ForwardPort(int32_t localPort, int32_t devicePort);
    // Device port `devicePort` reaches `localPort` on the host; recorded for removal.
    bool ReversePort(int32_t localPort, int32_t devicePort);
    // Removes the forward of `localPort` (`devicePort` only names it in the log).
    bool UnforwardPort(int32_t localPort, int32_t devicePort);
    // Removes the reverse of `devicePort` (`localPort` only names it in the log).
    bool UnreversePort(int32_t localPort, int32_t devicePort);
    // Forgets every recorded mapping and removes them on the device, all forwards at once, then
    // all reverses at once. With `stopAfterForwardFailures`, a failed forward removal skips the
    // reverses. True when every removal succeeded.
    bool CleanupPorts(bool stopAfterForwardFailures);

    // The state of `componentName` of `packageName` from the device's process list (one of the
    // kPackage* values). True when a state was determined; once any process list came in an
    // unexpected format, a package that is not found is assumed to be running.
    bool GetPackageState(int32_t& state, const std::string& packageName,
                         const std::string& componentName);

    // Whether the last run of the tool was killed for taking too long: its failure then tells
    // nothing about the device.
    bool LastRunTimedOut() const { return lastRunTimedOut; }
    // Whether the last forward or reverse failed because the port to listen on was taken (the tool
    // said "Address already in use"): the mapping may then work with another port.
    bool LastMappingFoundPortTaken() const { return lastMappingPortTaken; }

    // Picks the device to work with when the user named none: QZ_SERIAL when set, else the only
    // connected device. False with a text for the user otherwise.
    static bool ChooseDevice(std::string& serial, std::string& error);

    // The full argument vector: the tool, "-s" and the serial when there is one, then `arguments`.
    std::vector<std::string> BuildCommand(const std::vector<std::string>& arguments) const;

    const std::string& GetSerial() const { return serial; }
    const std::string& GetToolPath() const { return toolPath; }
    // The recorded mappings: forwarded host ports and reversed device ports.
    std::vector<int32_t> GetForwardedPorts() const;
    std::vector<int32_t> GetReversedPorts() const;

    // A serial the tool may be given: not empty, no blank or control character, no leading '-'
    // (which the tool would read as an option).
    static bool IsValidSerial(const std::string& serial);
    // TCP ports are 1 to 65535.
    static bool IsValidPort(int32_t port);

    // How long one run of the tool may take (process-wide). Returns the previous limit.
    static std::chrono::milliseconds SetRunTimeLimit(std::chrono::milliseconds limit);
    static std::chrono::milliseconds GetRunTimeLimit();

    // Whether any process list came in an unexpected format in this process, and the reset of
    // that memory (for tests).
    static bool HasSeenFormatChange();
    static void ForgetFormatChange();

private:
    // Runs the tool with the accessor's serial unless `withSerial` is false. Throws
    // ProcessException when the tool cannot be started.
    ProcessResult RunTool(const std::vector<std::string>& arguments, bool withSerial) const;
    bool RefuseSerial() const;
    bool RemoveForwardedPort(int32_t localPort) const;
    bool RemoveReversedPort(int32_t devicePort) const;

    std::string serial;
    std::string toolPath;
    mutable std::recursive_mutex mutex;
    std::unordered_set<int32_t> forwardedPorts;
    std::unordered_set<int32_t> reversedPorts;
    mutable std::atomic<bool> lastRunTimedOut{false};
    std::atomic<bool> lastMappingPortTaken{false};
};
