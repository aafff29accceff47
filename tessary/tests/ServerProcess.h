// Runs the real server program as a child process for end-to-end tests.
//
// A ServerEnvironment is where a server under test lives: the test process's private HOME and
// server registry (PrivateUserState.cpp), a data directory of its own holding a copy of the
// repository's default manifests, a free port on 127.0.0.1 as QZ_TSY_ADDRESS and a unique
// QZ_TSY_NAME. Two servers started from one environment meet each other, as two servers of one
// user on one address would.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "EphemeralPort.h"
#include "MessageAddress.h"
#include "Process.h"
#include "ProcessFactory.h"
#include "ServerRegistry.h"
#include "TestSupport.h"

namespace tessarytest {

class ServerEnvironment {
public:
    static constexpr const char* kManifests[] = {"ChannelManifest.json", "ChannelMixerManifest.json",
                                                 "DeviceApplicationManifest.json", "DevicePropertyManifest.json"};

    ServerEnvironment() : name(testsupport::UniqueName("tessary-test")) {
        // Kept free until the server binds it, which may take a while on a busy machine.
        const uint16_t port = testsupport::ReservedPort();
        address = MessageAddress(MessageAddressKind::SOCKET, "127.0.0.1:" + std::to_string(port));
        dataDirectory = directory / "data";
        std::string command = "mkdir -p '" + dataDirectory + "'";
        if (std::system(command.c_str()) != 0) {
            return;
        }
        for (const char* manifest : kManifests) {
            std::ifstream in(RepositoryDataDirectory() + manifest);
            std::stringstream text;
            text << in.rdbuf();
            WriteDataFile(manifest, text.str());
        }
    }

    // The data directory of the repository, which the server ships with.
    static std::string RepositoryDataDirectory() {
        return std::string(TESSARY_SOURCE_DIR) + "/data/";
    }

    static std::string ExecutablePath() { return testsupport::BuildDir() + "/tessary/tessary"; }

    // Replaces or adds a file of the data directory.
    void WriteDataFile(const std::string& fileName, const std::string& text) const {
        std::ofstream(dataDirectory + "/" + fileName) << text;
    }

    // A scratch directory that lives as long as the environment.
    const testsupport::TempDir& Scratch() const { return directory; }
    const std::string& DataDirectory() const { return dataDirectory; }
    const MessageAddress& Address() const { return address; }
    const std::string& Name() const { return name; }

    // The environment entries a server process gets.
    std::vector<std::string> Environment() const {
        std::vector<std::string> entries = {"QZ_TSY_ADDRESS=" + address.ToString(), "QZ_TSY_NAME=" + name,
                                            "QZ_TSY_DATA=" + dataDirectory + "/"};
        for (const char* variable : {"HOME", "QZ_TSY_REGISTRY"}) {
            if (const char* value = std::getenv(variable)) {
                entries.push_back(std::string(variable) + "=" + value);
            }
        }
        return entries;
    }

private:
    testsupport::TempDir directory;
    std::string name;
    std::string dataDirectory;
    MessageAddress address;
};

class ServerProcess {
public:
    // Starts the server with the arguments; its standard output and error are kept for the result.
    // A `launcher` (words that run the command line after them, ending in an exec of it, so that
    // the server keeps the launcher's process) sets the server up in a way the test needs.
    ServerProcess(const ServerEnvironment& environment, const std::vector<std::string>& arguments = {},
                  const std::vector<std::string>& launcher = {})
        : environment(environment) {
        std::vector<std::string> words = launcher;
        words.push_back(ServerEnvironment::ExecutablePath());
        words.insert(words.end(), arguments.begin(), arguments.end());
        ProcessFactory factory(words);
        factory.AddEnvironment(environment.Environment()).CaptureOutput();
        process = std::make_unique<Process>(factory.Spawn());
    }

    ~ServerProcess() {
        if (process->IsRunning()) {
            process->Kill();
        }
    }

    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Runs the server to its end and returns how it ended.
    static ProcessResult Run(const ServerEnvironment& environment, const std::vector<std::string>& arguments,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        ServerProcess server(environment, arguments);
        return server.WaitForExit(timeout);
    }

    uint32_t Pid() const { return process->GetPid(); }
    bool IsRunning() { return process->IsRunning(); }

    // This server's entry of the server registry, when there is one.
    bool FindEntry(ServerDescriptor& entry) {
        return GetServerRegistry().FindServerByAddress(environment.Address(), entry, 1000) && entry.pid == Pid();
    }

    // Waits until the server registered itself, which it does once its sockets are open.
    bool WaitUntilRegistered(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        ServerDescriptor entry;
        return testsupport::WaitFor([&] { return FindEntry(entry) || !process->IsRunning(); }, timeout) &&
               process->IsRunning();
    }

    bool Signal(int signalNumber) { return kill(static_cast<pid_t>(Pid()), signalNumber) == 0; }

    // The result when the server ended within the time-out (RUNNING otherwise), with its output.
    ProcessResult WaitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return process->Wait(static_cast<uint64_t>(timeout.count()));
    }

private:
    const ServerEnvironment& environment;
    std::unique_ptr<Process> process;
};

}  // namespace tessarytest
