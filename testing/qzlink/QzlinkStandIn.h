// Test-side handle on the qzlink stand-in of this folder: puts the stand-in first on the program
// search path, gives it a private state directory, writes its control file (devices, process
// lists, failures to play) and reads back the argument vectors it was run with and the port
// mappings it holds. See testing/README.md.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <json/json.h>

#include "TestSupport.h"

namespace testsupport {

class QzlinkStandIn {
public:
    struct Mapping {
        std::string kind;  // "forward" or "reverse"
        std::string serial;
        int local = 0;
        int device = 0;
        int pid = 0;  // of the relay that carries it
    };

    // The directory that holds the stand-in, in the source tree the tests were built from.
    static std::string ToolDirectory() {
        std::string directory = std::string(TESSARY_SOURCE_DIR) + "/testing/qzlink";
        char resolved[PATH_MAX];
        return realpath(directory.c_str(), resolved) != nullptr ? resolved : directory;
    }
    static std::string ToolPath() { return ToolDirectory() + "/qzlink"; }

    // Puts the stand-in's directory first on PATH. The program search path is read once per
    // process, so this has to happen before anything searches for a program: the static below
    // does it before main.
    static bool PutFirstOnPath() {
        const char* path = std::getenv("PATH");
        std::string value = ToolDirectory();
        if (path != nullptr && *path != '\0') {
            value += ":" + std::string(path);
        }
        return setenv("PATH", value.c_str(), 1) == 0;
    }

    // A private state directory for the stand-in; QZLINK_STATE_DIR and QZLINK_CALL_LOG point at
    // it while the object lives.
    QzlinkStandIn() {
        setenv("QZLINK_STATE_DIR", stateDirectory.Path().c_str(), 1);
        setenv("QZLINK_CALL_LOG", CallLogPath().c_str(), 1);
        WriteControl();
    }
    ~QzlinkStandIn() {
        unsetenv("QZLINK_STATE_DIR");
        unsetenv("QZLINK_CALL_LOG");
    }
    QzlinkStandIn(const QzlinkStandIn&) = delete;
    QzlinkStandIn& operator=(const QzlinkStandIn&) = delete;

    const std::string& StateDirectory() const { return stateDirectory.Path(); }
    std::string CallLogPath() const { return stateDirectory / "calls.log"; }

    // The connected devices and their states ("device" when online, "offline", ...).
    void SetDevices(const std::vector<std::pair<std::string, std::string>>& devices) {
        control["devices"] = Json::Value(Json::arrayValue);
        for (const auto& device : devices) {
            Json::Value entry(Json::arrayValue);
            entry.append(device.first);
            entry.append(device.second);
            control["devices"].append(entry);
        }
        WriteControl();
    }
    // What "ps -j" prints for `serial` ("*": any device): JSON, or a string printed as it is.
    void SetProcessList(const std::string& serial, const Json::Value& listing) {
        control["ps"][serial] = listing;
        WriteControl();
    }
    // The device's process list holds one application, `package` with its ".fullscreen" component,
    // in `state` ("Running", "OnStop", ...).
    void SetPackageState(const std::string& serial, const std::string& package, const std::string& state) {
        Json::Value entry;
        entry["package"] = package;
        entry["component"] = ".fullscreen";
        entry["state"] = state;
        Json::Value listing(Json::arrayValue);
        listing.append(entry);
        SetProcessList(serial, listing);
    }
    // Runs whose arguments (after "-s serial") begin with `arguments` end with `exitCode` and
    // the given outputs instead of doing their work.
    void AddFailure(const std::vector<std::string>& arguments, int exitCode = 1, const std::string& standardOutput = "",
                    const std::string& standardError = "error: failure requested by the test\n") {
        Json::Value rule = Rule(arguments);
        rule["exit"] = exitCode;
        rule["stdout"] = standardOutput;
        rule["stderr"] = standardError;
        control["rules"].append(rule);
        WriteControl();
    }
    // Runs whose arguments begin with `arguments` write that many bytes of filler lines on their
    // standard output and standard error, then end with `exitCode`.
    void AddFlood(const std::vector<std::string>& arguments, int64_t standardOutputBytes, int64_t standardErrorBytes,
                  int exitCode = 1) {
        Json::Value rule = Rule(arguments);
        rule["exit"] = exitCode;
        rule["stdout_fill"] = static_cast<Json::Int64>(standardOutputBytes);
        rule["stderr_fill"] = static_cast<Json::Int64>(standardErrorBytes);
        rule["stderr"] = "";
        control["rules"].append(rule);
        WriteControl();
    }
    // Runs whose arguments begin with `arguments` do not end while the rule stands (ClearRules
    // lets them go on).
    void AddHang(const std::vector<std::string>& arguments) {
        Json::Value rule = Rule(arguments);
        rule["hang"] = true;
        control["rules"].append(rule);
        WriteControl();
    }
    // Each relay made from here on waits that long before it takes connections, as on a machine too
    // busy to run a new process at once.
    void SetRelayStartDelay(double seconds) {
        control["relay_start_delay"] = seconds;
        WriteControl();
    }
    // Each relay made from here on holds at most about `bytes` in the system's buffers of each of
    // its sockets (0: as the system grows them), so that a reader that stops holds up the sender
    // soon whatever the machine's buffer limits are.
    void SetRelaySocketBuffer(int bytes) {
        control["relay_socket_buffer"] = bytes;
        WriteControl();
    }
    void ClearRules() {
        control.removeMember("rules");
        WriteControl();
    }

    // Every run's arguments (without the program), in the order the runs started.
    std::vector<std::vector<std::string>> Calls() const {
        std::vector<std::vector<std::string>> calls;
        std::ifstream log(CallLogPath());
        std::string line;
        while (std::getline(log, line)) {
            Json::Value arguments;
            std::istringstream text(line);
            if (!Json::parseFromStream(Json::CharReaderBuilder(), text, &arguments, nullptr)) {
                continue;
            }
            std::vector<std::string> call;
            for (const Json::Value& argument : arguments) {
                call.push_back(argument.asString());
            }
            calls.push_back(call);
        }
        return calls;
    }
    // The runs whose arguments begin with `prefix` (those for one device begin with "-s", serial).
    std::vector<std::vector<std::string>> CallsStartingWith(const std::vector<std::string>& prefix) const {
        std::vector<std::vector<std::string>> calls;
        for (const auto& call : Calls()) {
            if (call.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), call.begin())) {
                calls.push_back(call);
            }
        }
        return calls;
    }
    void ClearCalls() const { std::ofstream(CallLogPath(), std::ios::trunc); }

    // The mappings the stand-in holds now.
    std::vector<Mapping> Mappings() const {
        std::vector<Mapping> mappings;
        const std::string folder = stateDirectory / "mappings";
        DIR* directory = opendir(folder.c_str());
        if (directory == nullptr) {
            return mappings;
        }
        while (dirent* entry = readdir(directory)) {
            std::string name = entry->d_name;
            bool isForward = name.rfind("forward-", 0) == 0;
            if ((!isForward && name.rfind("reverse-", 0) != 0) || name.size() < 4 ||
                name.compare(name.size() - 4, 4, ".tmp") == 0) {
                continue;
            }
            Json::Value record;
            std::ifstream stream(folder + "/" + name);
            if (!Json::parseFromStream(Json::CharReaderBuilder(), stream, &record, nullptr) || !record.isObject()) {
                // Being written: the mapping exists, its details are not there yet.
                mappings.push_back(Mapping{isForward ? "forward" : "reverse", "", 0, 0, 0});
                continue;
            }
            mappings.push_back(Mapping{isForward ? "forward" : "reverse", record["serial"].asString(),
                                       record["local"].asInt(), record["device"].asInt(), record["pid"].asInt()});
        }
        closedir(directory);
        return mappings;
    }

private:
    static Json::Value Rule(const std::vector<std::string>& arguments) {
        Json::Value rule;
        rule["args"] = Json::Value(Json::arrayValue);
        for (const std::string& argument : arguments) {
            rule["args"].append(argument);
        }
        return rule;
    }

    // Written aside and renamed into place: a run that reads it meanwhile sees the old or the new
    // file, never half of one.
    void WriteControl() const {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        const std::string path = stateDirectory / "control.json";
        std::ofstream(path + ".tmp", std::ios::trunc) << Json::writeString(builder, control);
        std::rename((path + ".tmp").c_str(), path.c_str());
    }

    TempDir stateDirectory;
    Json::Value control{Json::objectValue};
};

// Before main, so that the program search path sees the stand-in.
inline const bool kQzlinkStandInOnPath = QzlinkStandIn::PutFirstOnPath();

}  // namespace testsupport
