#include "TestServer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>


extern char** environ;

namespace testclient {

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TestServer::TestServer() {
    const char* home = std::getenv("HOME");
    homeDirectory = home != nullptr ? home : "";
    stdoutPath = environment.Scratch() / "stdout.txt";
    stderrPath = environment.Scratch() / "stderr.txt";
    port = environment.Address().GetPort();
    addressText = environment.Address().ToString();
}

TestServer::~TestServer() {
    if (pid > 0 && !exited) {
        Stop();
    }
}

void TestServer::SetEnvironment(const std::string& name, const std::string& value) {
    for (auto& entry : overrides) {
        if (entry.first == name) {
            entry.second = value;
            return;
        }
    }
    overrides.emplace_back(name, value);
}

void TestServer::RedirectOutput(int stream, int fd) {
    if (stream == 1 || stream == 2) {
        redirected[stream] = fd;
    }
}

std::vector<std::string> TestServer::BuildEnvironment() const {
    std::vector<std::pair<std::string, std::string>> chosen;
    for (const std::string& entry : environment.Environment()) {
        size_t equals = entry.find('=');
        chosen.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
    chosen.emplace_back("QZLOG_COLOR", "0");
    for (const auto& entry : this->overrides) {
        bool replaced = false;
        for (auto& current : chosen) {
            if (current.first == entry.first) {
                current.second = entry.second;
                replaced = true;
            }
        }
        if (!replaced) {
            chosen.push_back(entry);
        }
    }
    std::vector<std::string> result;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        std::string text = *variable;
        std::string name = text.substr(0, text.find('='));
        bool overridden = false;
        for (const auto& entry : chosen) {
            overridden = overridden || entry.first == name;
        }
        if (!overridden) {
            result.push_back(text);
        }
    }
    for (const auto& entry : chosen) {
        result.push_back(entry.first + "=" + entry.second);
    }
    return result;
}

bool TestServer::Launch(const std::vector<std::string>& arguments) {
    std::vector<std::string> words = launcher;
    words.push_back(tessarytest::ServerEnvironment::ExecutablePath());
    words.insert(words.end(), arguments.begin(), arguments.end());
    const std::string program = words.front();
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);
    std::vector<std::string> variables = BuildEnvironment();
    std::vector<char*> envp;
    for (std::string& variable : variables) {
        envp.push_back(&variable[0]);
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string* paths[3] = {nullptr, &stdoutPath, &stderrPath};
    for (int stream : {1, 2}) {
        if (redirected[stream] >= 0) {
            posix_spawn_file_actions_adddup2(&actions, redirected[stream], stream);
        } else {
            posix_spawn_file_actions_addopen(&actions, stream, paths[stream]->c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
        }
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!workingDirectory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    }
    exited = false;
    // The child takes the limit over from this process: lowered for the spawn only.
    rlimit ownLimit{};
    const bool limited = fileLimit != 0 && getrlimit(RLIMIT_NOFILE, &ownLimit) == 0;
    if (limited) {
        rlimit childLimit = ownLimit;
        childLimit.rlim_cur = static_cast<rlim_t>(fileLimit);
        setrlimit(RLIMIT_NOFILE, &childLimit);
    }
    // A launcher is found along PATH; the server is named by its path.
    int result = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    if (limited) {
        setrlimit(RLIMIT_NOFILE, &ownLimit);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        pid = -1;
        return false;
    }
    return true;
}

bool TestServer::Start(const std::vector<std::string>& arguments) {
    if (!Launch(arguments)) {
        return false;
    }
    bool ready = testsupport::WaitFor(
        [this] { return !IsRunning() || ReadStdout().find("running at") != std::string::npos; },
        std::chrono::seconds(20));
    return ready && IsRunning();
}

bool TestServer::IsRunning() {
    if (pid <= 0 || exited) {
        return false;
    }
    int status = 0;
    pid_t result = ::waitpid(pid, &status, WNOHANG);
    if (result == pid) {
        exited = true;
        exitStatus = WIFEXITED(status) ? static_cast<signed char>(WEXITSTATUS(status)) : -1;
        return false;
    }
    return result == 0;
}

bool TestServer::WaitForExit(int& exitCode, std::chrono::milliseconds timeout) {
    bool ended = testsupport::WaitFor([this] { return !IsRunning(); }, timeout);
    if (ended && exited) {
        exitCode = exitStatus;
    }
    return ended && exited;
}

int TestServer::Stop(int signal) {
    if (pid <= 0) {
        return -1000;
    }
    if (IsRunning()) {
        ::kill(pid, signal);
    }
    int code = 0;
    if (WaitForExit(code, std::chrono::seconds(20))) {
        return code;
    }
    ::kill(pid, SIGKILL);
    WaitForExit(code, std::chrono::seconds(5));
    return -1000;
}

std::string TestServer::ReadStdout() const {
    return ReadFile(stdoutPath);
}

std::string TestServer::ReadStderr() const {
    return ReadFile(stderrPath);
}

bool TestServer::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const {
    return testsupport::WaitFor([&] { return ReadStdout().find(text) != std::string::npos; }, timeout);
}

bool TestServer::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
    return testsupport::WaitFor([&] { return ReadStderr().find(text) != std::string::npos; }, timeout);
}

}  // namespace testclient
