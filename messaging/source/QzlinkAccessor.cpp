/*
 * Runs the qzlink command-line tool as a child process, for one device serial or for none, and
 * reads its exit code and captured output to list devices, check connection state, map ports
 * between host and device, and read package states. Every run goes through RunTool, which checks
 * the serial, builds the command line, waits up to a process-wide time limit while watching the
 * thread's wait cancellation, and kills a run that outlives it. Mappings that succeed are kept in
 * sets under the recursive mutex, and CleanupPorts, also called by the destructor, removes them in
 * parallel batches. A process-wide flag records when `ps -j` output stops matching the expected
 * JSON shape, which changes how a missing package is reported.
 */
#include "QzlinkAccessor.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <sstream>

#include "ExecutableUtils.h"
#include "JsonUtils.h"
#include "Log.h"
#include "PathUtils.h"
#include "ProcessFactory.h"
#include "StringUtils.h"
#include "WaitCancellation.h"

// Failures to start the tool are plain records: they reach the log whatever the verbosity.
#define QZLINK_PLAIN_ERROR(...)                                                             \
    do {                                                                                    \
        static const char* const qzlinkFunction_ =                                          \
            qzlog::PersistentFunctionName(__PRETTY_FUNCTION__);                             \
        Log(true, "", __FILE__, __LINE__, qzlinkFunction_, 1, __VA_ARGS__);                 \
    } while (0)

namespace {

// Shared by every accessor and read anew at each run; a negative limit is treated as zero by
// RunTool.
std::atomic<int64_t> runTimeLimitMs{QzlinkAccessor::kDefaultRunTimeLimit.count()};

// Set once any process list came in an unexpected format; from then on a package that is not
// found is assumed to be running rather than gone.
std::atomic<bool> formatChanged{false};

// For example, TcpPort(8080) gives "tcp:8080", the form the forward and reverse commands take.
std::string TcpPort(int32_t port) { return "tcp:" + std::to_string(port); }

// The start of one of the tool's output streams, as log lines show it.
std::string Shown(const std::string& output) { return CutForLog(output, QzlinkAccessor::kLoggedOutputLimit); }

// Maps one state word of `ps -j` output to its QzlinkAccessor constant.
struct PackageStateName {
    const char* text;
    int32_t state;
};

// Scanned in full by GetPackageState; a word missing here leaves the state at kPackageUnknown.
const PackageStateName kPackageStates[] = {
    {"NotReady", QzlinkAccessor::kPackageNotReady},
    {"StartNotReg", QzlinkAccessor::kPackageStartNotReg},
    {"Running", QzlinkAccessor::kPackageRunning},
    {"OnPause", QzlinkAccessor::kPackageOnPause},
    {"Paused", QzlinkAccessor::kPackagePaused},
    {"OnStop", QzlinkAccessor::kPackageOnStop},
    {"SigkillSent", QzlinkAccessor::kPackageSigkillSent},
};

// Logs at every call; only the non-array case in GetPackageState checks the flag first, so each
// malformed entry logs again.
void NoteFormatChange() {
    QZLOG_ERROR("format of 'qzlink ps -j' changed!");
    formatChanged = true;
}

// The tool's words when the port it was to listen on is held by another socket.
bool SaysPortTaken(const ProcessResult& result) {
    // Both streams are searched, since the text may show up on either.
    const char* const taken = "Address already in use";
    return result.standardError.find(taken) != std::string::npos ||
           result.standardOutput.find(taken) != std::string::npos;
}

}  // namespace

// IsConfigured later accepts the located path only if it is absolute.
QzlinkAccessor::QzlinkAccessor(const std::string& serial)
    : QzlinkAccessor(serial, FindExecutable("qzlink")) {}

QzlinkAccessor::QzlinkAccessor(const std::string& serial, const std::string& toolPath)
    : serial(serial), toolPath(toolPath) {
    QZLOG_VERBOSE("qzlink located at %s", this->toolPath.c_str());
}

QzlinkAccessor::~QzlinkAccessor() {
    // The lock is recursive, so CleanupPorts can take it again inside. Passing true skips the
    // reverse removals once any forward removal fails.
    std::lock_guard<std::recursive_mutex> lock(mutex);
    CleanupPorts(true);
}

bool QzlinkAccessor::IsConfigured() const {
    if (IsAbsolutePath(toolPath)) {
        return true;
    }
    QZLOG_ERROR("Failed to locate 'qzlink': please run 'envsetup'");
    return false;
}

// Rejects an empty serial, a leading '-', space, every byte below it and DEL; bytes of 0x80 and
// above pass. For example "ab cd" and "-x" fail, "X1" passes.
bool QzlinkAccessor::IsValidSerial(const std::string& serial) {
    if (serial.empty() || serial[0] == '-') {
        return false;
    }
    return std::none_of(serial.begin(), serial.end(), [](char c) {
        unsigned char byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
    });
}

// 0 and 65536 are refused; the ends 1 and 65535 are kept.
bool QzlinkAccessor::IsValidPort(int32_t port) { return port >= 1 && port <= 65535; }

std::chrono::milliseconds QzlinkAccessor::SetRunTimeLimit(std::chrono::milliseconds limit) {
    // Returns the previous limit so a caller can restore it; the change reaches every accessor's
    // later runs, not runs already waiting.
    return std::chrono::milliseconds(runTimeLimitMs.exchange(limit.count()));
}

std::chrono::milliseconds QzlinkAccessor::GetRunTimeLimit() {
    return std::chrono::milliseconds(runTimeLimitMs.load());
}

// The flag is process-wide, so a change seen by any accessor shows here.
bool QzlinkAccessor::HasSeenFormatChange() { return formatChanged; }

void QzlinkAccessor::ForgetFormatChange() { formatChanged = false; }

std::vector<std::string> QzlinkAccessor::BuildCommand(const std::vector<std::string>& arguments) const {
    // For example, serial "X1" and arguments {"devices"} give {toolPath, "-s", "X1", "devices"};
    // an empty serial leaves out "-s".
    std::vector<std::string> command{toolPath};
    if (!serial.empty()) {
        command.push_back("-s");
        command.push_back(serial);
    }
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

bool QzlinkAccessor::RefuseSerial() const {
    // An empty serial is not refused, because BuildCommand then passes no serial at all.
    if (serial.empty() || IsValidSerial(serial)) {
        return false;
    }
    QZLOG_ERROR("Refusing to pass the device serial '%s' to qzlink: a serial must not start with '-' "
                "nor hold blanks or control characters",
                EscapeControlBytes(serial).c_str());
    return true;
}

namespace {

// Waits up to `limitMs` for the run's end, looking at the thread's cancellation meanwhile.
ProcessResult WaitUnlessCancelled(Process& process, int64_t limitMs) {
    // With no cancellation bound to this thread, one wait covers the whole limit.
    if (!WaitCancellation::IsBound()) {
        return process.Wait(static_cast<uint64_t>(limitMs));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (true) {
        // The time left is measured anew each pass, so each wait lasts at most kCheckPeriodMs and
        // never past the deadline.
        const int64_t left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        ProcessResult result =
            process.Wait(static_cast<uint64_t>(std::max<int64_t>(0, std::min(left, WaitCancellation::kCheckPeriodMs))));
        // A result still RUNNING comes back when the deadline has passed or cancellation is
        // requested; the caller then kills the process.
        if (result.kind != ProcessResult::RUNNING || left <= 0 || WaitCancellation::IsRequested()) {
            return result;
        }
    }
}

}  // namespace

ProcessResult QzlinkAccessor::RunTool(const std::vector<std::string>& arguments, bool withSerial) const {
    ProcessResult result;
    // Cleared first so that it describes only this run.
    lastRunTimedOut = false;
    if (withSerial && RefuseSerial()) {
        result.kind = ProcessResult::ERROR;
        result.code = -1;
        result.standardError = "invalid device serial";
        return result;
    }
    // Starting from the tool path alone serves the no-serial case; the serial case replaces it
    // whole.
    std::vector<std::string> command{toolPath};
    if (withSerial) {
        command = BuildCommand(arguments);
    } else {
        command.insert(command.end(), arguments.begin(), arguments.end());
    }
    ProcessFactory factory(command);
    factory.CaptureOutput(kOutputLimit);
    Process process = factory.Spawn();
    // Read once, so the limit waited for and the one logged are the same value.
    const int64_t limitMs = runTimeLimitMs.load();
    result = WaitUnlessCancelled(process, std::max<int64_t>(limitMs, 0));
    // Cancellation is checked first, so a run that is both over time and cancelled is reported as
    // given up, at verbose level only.
    if (result.kind == ProcessResult::RUNNING && WaitCancellation::IsRequested()) {
        QZLOG_VERBOSE("qzlink run given up and killed: %s", BuildCommandLine(command).c_str());
        result = process.Kill();
        lastRunTimedOut = true;
        // Set to -1 so that every caller's `code != 0` check treats the killed run as failed.
        result.code = -1;
        result.standardError += "qzlink run given up";
    } else if (result.kind == ProcessResult::RUNNING) {
        QZLOG_ERROR("qzlink did not finish within %lld ms and is killed: %s",
                    static_cast<long long>(limitMs), BuildCommandLine(command).c_str());
        result = process.Kill();
        lastRunTimedOut = true;
        // Whatever the kill reports, this run failed.
        result.code = -1;
        result.standardError += "qzlink timed out after " + std::to_string(limitMs) + " ms";
    }
    // Only the first kOutputLimit bytes of each stream are kept; parsing below sees just those.
    if (result.standardOutputDropped != 0 || result.standardErrorDropped != 0) {
        QZLOG_WARNING("qzlink wrote more than the %zu bytes kept of each output stream (%llu more on its standard "
                      "output, %llu more on its standard error), which are ignored: %s",
                      kOutputLimit, static_cast<unsigned long long>(result.standardOutputDropped),
                      static_cast<unsigned long long>(result.standardErrorDropped),
                      BuildCommandLine(command).c_str());
    }
    return result;
}

// Runs without a serial, so every connected device is listed. Each line with a tab yields the text
// before its first tab, e.g. "X1\tdevice" gives "X1"; lines without a tab are skipped.
bool QzlinkAccessor::GetConnectedDevices(std::vector<std::string>& serials) {
    serials.clear();
    try {
        ProcessResult result = RunTool({"devices"}, false);
        if (result.code != 0) {
            QZLOG_ERROR("Error %d detecting devices:\n%s\n%s\n", result.code, Shown(result.standardOutput).c_str(),
                        Shown(result.standardError).c_str());
            return false;
        }
        for (const std::string& line : SplitLines(result.standardOutput)) {
            size_t tab = line.find('\t');
            if (tab != std::string::npos) {
                serials.push_back(line.substr(0, tab));
            }
        }
        return true;
    } catch (const ProcessException& error) {
        QZLINK_PLAIN_ERROR("Failed to run qzlink: %s", error.what());
        return false;
    }
}

bool QzlinkAccessor::IsConnected() {
    try {
        // A non-zero exit means not connected and is not logged; otherwise "device" must appear
        // anywhere in the standard output.
        ProcessResult result = RunTool({"get-state"}, true);
        if (result.code != 0) {
            return false;
        }
        if (result.standardOutput.find("device") != std::string::npos) {
            return true;
        }
        QZLOG_ERROR("Unexpected device state: %s%s", Shown(result.standardError).c_str(),
                    Shown(result.standardOutput).c_str());
        return false;
    } catch (const ProcessException& error) {
        QZLINK_PLAIN_ERROR("Failed to run qzlink: %s", error.what());
        return false;
    }
}

bool QzlinkAccessor::ForwardPort(int32_t localPort, int32_t devicePort) {
    if (!IsValidPort(localPort) || !IsValidPort(devicePort)) {
        QZLOG_ERROR("Refusing to forward port %d to %d: ports are 1 to 65535", localPort, devicePort);
        return false;
    }
    try {
        // Cleared before the run, so a successful mapping never reports an earlier run's taken
        // port.
        lastMappingPortTaken = false;
        // The local port comes first for forward; with --no-rebind given, a failure whose output
        // says the address is in use sets lastMappingPortTaken.
        ProcessResult result = RunTool({"forward", "--no-rebind", TcpPort(localPort), TcpPort(devicePort)}, true);
        if (result.code != 0) {
            lastMappingPortTaken = SaysPortTaken(result);
            QZLOG_ERROR("Error %d forwarding port %d to %d:\n%s\n%s\n", result.code, localPort, devicePort,
                        Shown(result.standardOutput).c_str(), Shown(result.standardError).c_str());
            return false;
        }
        QZLOG_VERBOSE("Forwarded local port %d to remote port %d", localPort, devicePort);
        std::lock_guard<std::recursive_mutex> lock(mutex);
        // Kept by local port, the key that `forward --remove` takes in cleanup.
        forwardedPorts.insert(localPort);
        return true;
    } catch (const ProcessException& error) {
        QZLINK_PLAIN_ERROR("Failed to run qzlink: %s", error.what());
        return false;
    }
}

bool QzlinkAccessor::ReversePort(int32_t localPort, int32_t devicePort) {
    if (!IsValidPort(localPort) || !IsValidPort(devicePort)) {
        QZLOG_ERROR("Refusing to reverse port %d to %d: ports are 1 to 65535", localPort, devicePort);
        return false;
    }
    try {
        lastMappingPortTaken = false;
        // For reverse the device port comes first, the reverse of ForwardPort's order.
        ProcessResult result = RunTool({"reverse", "--no-rebind", TcpPort(devicePort), TcpPort(localPort)}, true);
        if (result.code != 0) {
            lastMappingPortTaken = SaysPortTaken(result);
            QZLOG_ERROR("Error %d reversing port %d to %d:\n%s\n%s\n", result.code, localPort, devicePort,
                        Shown(result.standardOutput).c_str(), Shown(result.standardError).c_str());
            return false;
        }
        QZLOG_VERBOSE("Reversed local port %d to remote port %d", localPort, devicePort);
        std::lock_guard<std::recursive_mutex> lock(mutex);
        // Kept by device port, the key that `reverse --remove` takes in cleanup.
        reversedPorts.insert(devicePort);
        return true;
    } catch (const ProcessException& error) {
        QZLINK_PLAIN_ERROR("Failed to run qzlink: %s", error.what());
        return false;
    }
}

// Only localPort is checked and passed to the tool; devicePort appears only in the log line.
bool QzlinkAccessor::UnforwardPort(int32_t localPort, int32_t devicePort) {
    if (!IsValidPort(localPort)) {
        QZLOG_ERROR("Refusing to un-forward port %d: ports are 1 to 65535", localPort);
        return false;
    }
    try {
        ProcessResult result = RunTool({"forward", "--remove", TcpPort(localPort)}, true);
        if (result.code != 0) {
            QZLOG_ERROR("Error %d un-forwarding port %d:\n%s\n%s\n", result.code, localPort,
                        Shown(result.standardOutput).c_str(), Shown(result.standardError).c_str());
            return false;
        }
        QZLOG_VERBOSE("Un-forwarded local port %d to %d", localPort, devicePort);
        std::lock_guard<std::recursive_mutex> lock(mutex);
        // Erased only on success, so a failed removal stays in the set for CleanupPorts.
        forwardedPorts.erase(localPort);
        return true;
    } catch (const ProcessException& error) {
        QZLINK_PLAIN_ERROR("Failed to run qzlink: %s", error.what());
        return false;
    }
}

bool QzlinkAccessor::UnreversePort(int32_t localPort, int32_t devicePort) {
    if (!IsValidPort(devicePort)) {
        QZLOG_ERROR("Refusing to un-reverse port %d: ports are 1 to 65535", devicePort);
        return false;
    }
    try {
        ProcessResult result = RunTool({"reverse", "--remove", TcpPort(devicePort)}, true);
        if (result.code != 0) {
            QZLOG_ERROR("Error %d un-reversing port %d\n%s\n%s\n", result.code, devicePort,
                        Shown(result.standardOutput).c_str(), Shown(result.standardError).c_str());
            return false;
        }
        QZLOG_VERBOSE("Un-reversed local port %d to remote port %d", localPort, devicePort);
        std::lock_guard<std::recursive_mutex> lock(mutex);
        // Erased only on success, like UnforwardPort.
        reversedPorts.erase(devicePort);
        return true;
    } catch (const ProcessException& error) {
        QZLINK_PLAIN_ERROR("Failed to run qzlink: %s", error.what());
        return false;
    }
}

// Takes no lock, checks no port and changes no set; ProcessException escapes to CleanupPorts,
// where task.get() rethrows it.
bool QzlinkAccessor::RemoveForwardedPort(int32_t localPort) const {
    ProcessResult result = RunTool({"forward", "--remove", TcpPort(localPort)}, true);
    if (result.code != 0) {
        QZLOG_ERROR("Error %d removing forwarded port %d:\n%s\n%s\n", result.code, localPort,
                    Shown(result.standardOutput).c_str(), Shown(result.standardError).c_str());
        return false;
    }
    QZLOG_VERBOSE("Removed forwarded port %d", localPort);
    return true;
}

bool QzlinkAccessor::RemoveReversedPort(int32_t devicePort) const {
    ProcessResult result = RunTool({"reverse", "--remove", TcpPort(devicePort)}, true);
    if (result.code != 0) {
        QZLOG_ERROR("Error %d removing reversed port mapping to %d:\n%s\n%s\n", result.code, devicePort,
                    Shown(result.standardOutput).c_str(), Shown(result.standardError).c_str());
        return false;
    }
    QZLOG_VERBOSE("Removed reversed port %d", devicePort);
    return true;
}

// Both sets are copied and emptied under the lock first, so removals run without holding the
// mutex, and ports are forgotten even when their removal fails.
bool QzlinkAccessor::CleanupPorts(bool stopAfterForwardFailures) {
    std::vector<int32_t> forwards;
    std::vector<int32_t> reverses;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        forwards.assign(forwardedPorts.begin(), forwardedPorts.end());
        reverses.assign(reversedPorts.begin(), reversedPorts.end());
        forwardedPorts.clear();
        reversedPorts.clear();
    }
    try {
        // Every removal of a batch runs at once; the batch ends when all of them have.
        std::vector<std::future<bool>> tasks;
        // The removals give up with the caller's work.
        const std::atomic<bool>* cancellation = WaitCancellation::Current();
        for (int32_t port : forwards) {
            tasks.push_back(std::async(std::launch::async, [this, port, cancellation] {
                WaitCancellation::Bind(cancellation);
                return RemoveForwardedPort(port);
            }));
        }
        bool allRemoved = true;
        for (std::future<bool>& task : tasks) {
            // task.get() comes first so every future is waited for, even after a failure.
            allRemoved = task.get() && allRemoved;
        }
        // The reverse ports were already dropped from the set, so skipping them here means no
        // later cleanup retries them.
        if (stopAfterForwardFailures && !allRemoved) {
            return false;
        }
        tasks.clear();
        for (int32_t port : reverses) {
            tasks.push_back(std::async(std::launch::async, [this, port, cancellation] {
                WaitCancellation::Bind(cancellation);
                return RemoveReversedPort(port);
            }));
        }
        for (std::future<bool>& task : tasks) {
            allRemoved = task.get() && allRemoved;
        }
        return allRemoved;
    } catch (const std::exception& error) {
        QZLINK_PLAIN_ERROR("Failed to remove forwarded/reversed port via qzlink. Reason: %s", error.what());
        return false;
    }
}

bool QzlinkAccessor::GetPackageState(int32_t& state, const std::string& packageName,
                                     const std::string& componentName) {
    // Set before any failure, so each false return leaves kPackageUnknown.
    state = kPackageUnknown;
    ProcessResult result;
    try {
        result = RunTool({"ps", "-j"}, true);
    } catch (const ProcessException& error) {
        QZLINK_PLAIN_ERROR("Failed to run qzlink: %s", error.what());
        return false;
    }
    if (result.code != 0) {
        QZLOG_ERROR("Error %d checking processes\n%s\n%s\n", result.code, Shown(result.standardOutput).c_str(),
                    Shown(result.standardError).c_str());
        return false;
    }
    QZLOG_VERBOSE("qzlink output:\n%s\n%s", Shown(result.standardOutput).c_str(),
                  Shown(result.standardError).c_str());

    Json::Value root;
    std::ostringstream parseErrors;
    // The whole standard output must parse; output cut at kOutputLimit can make this fail.
    if (!GetJsonRootOfString(result.standardOutput, root, parseErrors)) {
        QZLOG_ERROR("failed to parse 'qzlink ps -j' output: %s", parseErrors.str().c_str());
        return false;
    }
    // A non-array root sets the flag once and falls through to the assumption that the package
    // runs.
    if (!root.isArray()) {
        if (!formatChanged) {
            NoteFormatChange();
        }
    } else {
        for (const Json::Value& entry : root) {
            // An entry that is not an object has none of the three fields: the format changed.
            if (!entry.isObject() || !entry["package"].isString() || !entry["component"].isString() ||
                !entry["state"].isString()) {
                NoteFormatChange();
                continue;
            }
            // Both package and component must match exactly.
            if (entry["package"].asString() != packageName || entry["component"].asString() != componentName) {
                continue;
            }
            const std::string stateText = entry["state"].asString();
            QZLOG_VERBOSE("Package %s%s is in state %s on %s", packageName.c_str(), componentName.c_str(),
                          stateText.c_str(), serial.c_str());
            state = kPackageUnknown;
            bool known = false;
            // The loop does not stop at a match; the table words are all distinct, so at most one
            // matches.
            for (const PackageStateName& name : kPackageStates) {
                if (stateText == name.text) {
                    state = name.state;
                    known = true;
                }
            }
            if (!known) {
                QZLOG_WARNING("Unknown package state '%s' for %s%s", stateText.c_str(), packageName.c_str(),
                              componentName.c_str());
            }
            // A matched entry returns true even when its word is unknown, with the state
            // kPackageUnknown.
            return true;
        }
        // No match with the flag never set means the package is gone: false. Once any call has set
        // the flag, a missing package is reported as running instead.
        if (!formatChanged) {
            return false;
        }
    }
    QZLOG_WARNING("Assuming package %s is (still) running", packageName.c_str());
    state = kPackageRunning;
    return true;
}

bool QzlinkAccessor::ChooseDevice(std::string& serial, std::string& error) {
    serial.clear();
    error.clear();
    std::vector<std::string> devices;
    bool listed;
    {
        // An empty serial makes the device listing run without "-s"; the scope ends the temporary
        // accessor before the result is checked.
        QzlinkAccessor accessor{std::string()};
        listed = accessor.GetConnectedDevices(devices);
    }
    if (!listed) {
        error = "Failed to talk to qzlink.";
        return false;
    }
    if (devices.empty()) {
        error = "No Korvane devices connected.";
        return false;
    }
    // QZ_SERIAL takes precedence even with a single device, and it must name one that is listed.
    if (const char* chosen = std::getenv("QZ_SERIAL")) {
        serial = chosen;
        if (std::find(devices.begin(), devices.end(), serial) == devices.end()) {
            error = "QZ_SERIAL refers to '" + EscapeControlBytes(serial) + "' which is not currently connected";
            return false;
        }
    } else if (devices.size() == 1) {
        serial = devices.front();
    } else {
        error = "More than one Korvane device connected.  Specify one with QZ_SERIAL=<...> or with --device <...>:\n";
        for (const std::string& device : devices) {
            error += "\n\t" + device;
        }
        return false;
    }
    // Checked last, so a serial taken from the listing must also pass IsValidSerial before it is
    // handed out.
    if (!IsValidSerial(serial)) {
        error = "The device serial '" + EscapeControlBytes(serial) +
                "' cannot be used: a serial must not start with '-' nor hold blanks or control characters";
        return false;
    }
    return true;
}

std::vector<int32_t> QzlinkAccessor::GetForwardedPorts() const {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    std::vector<int32_t> ports(forwardedPorts.begin(), forwardedPorts.end());
    // The copy is sorted so callers get ascending ports, whatever order the set keeps.
    std::sort(ports.begin(), ports.end());
    return ports;
}

std::vector<int32_t> QzlinkAccessor::GetReversedPorts() const {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    std::vector<int32_t> ports(reversedPorts.begin(), reversedPorts.end());
    std::sort(ports.begin(), ports.end());
    return ports;
}
