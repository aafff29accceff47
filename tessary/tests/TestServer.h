// The real server program as a child of a test, in the world of a ServerEnvironment (the test's
// private home and server registry, a data directory of its own, a free loopback port). Unlike
// ServerProcess, its standard output and standard error go to files that the test reads while the
// server runs, and it is stopped like a user would stop it, by a signal. Started from the main
// thread, it is killed when the test program ends in any way (aborted, or killed for its time), so
// that neither it nor the relays of its mappings outlive the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "MessageAddress.h"
#include "ServerProcess.h"
#include "ServerRegistry.h"
#include "TestSupport.h"

namespace testclient {

class TestServer {
public:
    // A server of an environment of its own; starts nothing.
    TestServer();
    // Stops a server still running: a stop signal first, killed when it does not end in time.
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Starts the program with extra command-line words and waits until it reports that it runs
    // (true) or ends or stays silent (false).
    bool Start(const std::vector<std::string>& arguments = {});
    // Starts the program without waiting for anything.
    bool Launch(const std::vector<std::string>& arguments = {});
    // An environment variable for the next start, replacing the default of the same name.
    void SetEnvironment(const std::string& name, const std::string& value);
    // Gives the next start `fd` (still owned by the caller) as its standard output (`stream` 1) or
    // standard error (2) instead of the file that Read* reads.
    void RedirectOutput(int stream, int fd);
    // How many files the next start may open (its soft limit; 0 keeps this process's).
    void SetFileLimit(uint64_t files) { fileLimit = files; }
    // The working directory of the next start (the test's own when not set).
    void SetWorkingDirectory(const std::string& directory) { workingDirectory = directory; }
    // Words that run the next start's command line after them, ending in an exec of it so that the
    // server keeps the launcher's process (as ServerProcess's launcher).
    void SetLauncher(const std::vector<std::string>& words) { launcher = words; }

    // Waits until the server process ended; true with its exit status (-1 for a signal).
    bool WaitForExit(int& exitCode, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Sends a stop signal (SIGTERM by default) and waits for the end; the exit status, or -1000
    // when it did not end in time (it is then killed).
    int Stop(int signal = 15);
    bool IsRunning();
    pid_t GetPid() const { return pid; }

    // What the server wrote so far.
    std::string ReadStdout() const;
    std::string ReadStderr() const;
    // Waits until standard output (or standard error) holds `text`.
    bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // The address it is told to serve requests on ("SOCKET:127.0.0.1:<port>").
    const std::string& GetAddressText() const { return addressText; }
    MessageAddress GetAddress() const { return MessageAddress::FromString(addressText); }
    int GetPort() const { return port; }
    // The server registry it uses: the test's own.
    ServerRegistry& GetRegistry() { return GetServerRegistry(); }
    const std::string& GetHomeDirectory() const { return homeDirectory; }
    const std::string& GetDataDirectory() const { return environment.DataDirectory(); }
    const tessarytest::ServerEnvironment& GetEnvironment() const { return environment; }
    // The server's statistics directory below the private home.
    std::string GetStatsDirectory() const { return homeDirectory + "/.config/qztsy/stats/"; }

private:
    std::vector<std::string> BuildEnvironment() const;

    tessarytest::ServerEnvironment environment;
    std::string homeDirectory;
    std::string stdoutPath;
    std::string stderrPath;
    int port = 0;
    std::string addressText;
    std::vector<std::pair<std::string, std::string>> overrides;
    int redirected[3] = {-1, -1, -1};
    uint64_t fileLimit = 0;
    std::string workingDirectory;
    std::vector<std::string> launcher;
    pid_t pid = -1;
    bool exited = false;
    int exitStatus = 0;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace testclient
