// A second process for tests about sharing between processes. The running test starts this test
// binary again, filtered to the same test, with a role in the environment; the test body sees
// the role (SecondProcess::Role) and plays the second process's part instead of its own. The two
// talk in lines over a pair of pipes, and every wait has a deadline.
#pragma once

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace utilstest {

// Reads one line from `fd` into `line` (without the line feed), waiting up to `timeout`.
// `buffer` keeps what was read past the line.
inline bool ReadLine(int fd, std::string& buffer, std::string& line, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        size_t end = buffer.find('\n');
        if (end != std::string::npos) {
            line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        struct pollfd poller = {fd, POLLIN, 0};
        int ready = poll(&poller, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready > 0) {
            char chunk[256];
            ssize_t n = read(fd, chunk, sizeof(chunk));
            if (n <= 0) {
                return false;  // the other side is gone
            }
            buffer.append(chunk, static_cast<size_t>(n));
        }
    }
}

inline bool WriteLine(int fd, const std::string& line) {
    std::string text = line + "\n";
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

class SecondProcess {
public:
    static constexpr std::chrono::milliseconds kDeadline{10000};

    // The role of this process when it was started as a second process; empty in the test itself.
    static std::string Role() { return Variable("QZ_TEST_SECOND_ROLE"); }
    // A value handed to the second process by Start.
    static std::string Argument(const std::string& key) { return Variable("QZ_TEST_SECOND_ARG_" + key); }

    // In the second process: tells the test `line`.
    static void Report(const std::string& line) { WriteLine(ChildFd("QZ_TEST_SECOND_OUT"), line); }
    // In the second process: waits for the next line from the test; empty when none came.
    static std::string ReceiveCommand() {
        static std::string buffer;
        std::string line;
        if (!ReadLine(ChildFd("QZ_TEST_SECOND_IN"), buffer, line, kDeadline)) {
            return "";
        }
        return line;
    }

    SecondProcess() = default;
    SecondProcess(const SecondProcess&) = delete;
    SecondProcess& operator=(const SecondProcess&) = delete;
    ~SecondProcess() {
        if (pid_ > 0) {
            Kill();
        }
        CloseFd(toChild_);
        CloseFd(fromChild_);
    }

    // Starts this binary again on the current test, playing `role`, with `arguments` (and
    // `environment`: further variables) in its environment.
    bool Start(const std::string& role, const std::map<std::string, std::string>& arguments = {},
               const std::map<std::string, std::string>& environment = {}) {
        int down[2];
        int up[2];
        if (pipe(down) != 0 || pipe(up) != 0) {
            return false;
        }
        fcntl(down[1], F_SETFD, FD_CLOEXEC);
        fcntl(up[0], F_SETFD, FD_CLOEXEC);
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();

        std::map<std::string, std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string text = *entry;
            size_t equals = text.find('=');
            if (equals != std::string::npos) {
                variables[text.substr(0, equals)] = text.substr(equals + 1);
            }
        }
        variables["QZ_TEST_SECOND_ROLE"] = role;
        variables["QZ_TEST_SECOND_IN"] = std::to_string(down[0]);
        variables["QZ_TEST_SECOND_OUT"] = std::to_string(up[1]);
        for (const auto& argument : arguments) {
            variables["QZ_TEST_SECOND_ARG_" + argument.first] = argument.second;
        }
        for (const auto& variable : environment) {
            variables[variable.first] = variable.second;
        }
        std::vector<std::string> texts;
        for (const auto& variable : variables) {
            texts.push_back(variable.first + "=" + variable.second);
        }
        std::vector<char*> envp;
        for (std::string& text : texts) {
            envp.push_back(text.data());
        }
        envp.push_back(nullptr);
        std::string program = "/proc/self/exe";
        std::vector<char*> argv = {program.data(), filter.data(), nullptr};

        pid_ = fork();
        if (pid_ == 0) {
            execve("/proc/self/exe", argv.data(), envp.data());
            _exit(127);
        }
        close(down[0]);
        close(up[1]);
        toChild_ = down[1];
        fromChild_ = up[0];
        return pid_ > 0;
    }

    // Waits for the next line from the second process; empty when none came in time.
    std::string Receive() {
        std::string line;
        if (!ReadLine(fromChild_, buffer_, line, kDeadline)) {
            return "";
        }
        return line;
    }
    bool Send(const std::string& line) { return WriteLine(toChild_, line); }

    // Waits for the second process to end and gives its exit code; -1 when it did not end in time
    // (it is killed then) or did not exit normally.
    int Wait() {
        auto deadline = std::chrono::steady_clock::now() + kDeadline;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                Kill();
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Ends the second process at once, the way a crash would.
    void Kill() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    pid_t GetPid() const { return pid_; }

private:
    static std::string Variable(const std::string& name) {
        const char* value = std::getenv(name.c_str());
        return value != nullptr ? value : "";
    }
    static int ChildFd(const char* name) { return std::atoi(Variable(name).c_str()); }
    static void CloseFd(int fd) {
        if (fd >= 0) {
            close(fd);
        }
    }

    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buffer_;
};

}  // namespace utilstest
