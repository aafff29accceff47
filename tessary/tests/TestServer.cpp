/*
 * Runs the server executable as a forked child with a merged environment, output files or
 * caller-given descriptors, an optional launcher, a working directory and an open-file limit, then
 * tracks the child by pid. Launch prepares argv, envp and every descriptor before the fork, so the
 * child only makes system calls, and the child reports a failed exec back through a close-on-exec
 * pipe. Start adds a wait for "running at" in the stdout file. IsRunning reaps the child and
 * caches the result in exited and exitStatus, which WaitForExit, Stop and the destructor read.
 * ReadStdout and ReadStderr reread whole files, so the Wait* helpers poll them.
 */
#include "TestServer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>


// The variables of this process are passed on to the child, except those whose names the test's
// environment or overrides set.
extern char** environ;

namespace testclient {

// A file that cannot be opened yields no characters, so the result is empty rather than an error.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// These are fixed for the object's life: every launch truncates the same two files and is told the
// same port.
TestServer::TestServer() {
    const char* home = std::getenv("HOME");
    homeDirectory = home != nullptr ? home : "";
    stdoutPath = environment.Scratch() / "stdout.txt";
    stderrPath = environment.Scratch() / "stderr.txt";
    port = environment.Address().GetPort();
    addressText = environment.Address().ToString();
}

// Only a launched child that has not been reaped is stopped: SIGTERM first, then SIGKILL after 20
// seconds.
TestServer::~TestServer() {
    if (pid > 0 && !exited) {
        Stop();
    }
}

// Setting a name twice keeps a single entry, in its first position, holding the last value.
void TestServer::SetEnvironment(const std::string& name, const std::string& value) {
    for (auto& entry : overrides) {
        if (entry.first == name) {
            entry.second = value;
            return;
        }
    }
    overrides.emplace_back(name, value);
}

// Any other stream number is ignored; the caller's fd is never closed here, because Launch marks
// it as not opened.
void TestServer::RedirectOutput(int stream, int fd) {
    if (stream == 1 || stream == 2) {
        redirected[stream] = fd;
    }
}

// The precedence is the environment's defaults, then QZLOG_COLOR=0, then the overrides, which
// replace every entry of the same name or are appended. For example, with HOME=/root in this
// process and HOME=/tmp/h in the environment, the child gets only HOME=/tmp/h.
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

// The program's path: a launcher is found along PATH, the server is named by its path. Empty when
// nothing runnable is found.
static std::string FindProgram(const std::string& program) {
    // With PATH "/a::/b", the candidates /a/p, ./p and /b/p are tried in that order.
    if (program.find('/') != std::string::npos) {
        return program;
    }
    const char* path = std::getenv("PATH");
    std::stringstream directories(path != nullptr ? path : "/usr/bin:/bin");
    std::string directory;
    while (std::getline(directories, directory, ':')) {
        const std::string candidate = (directory.empty() ? "." : directory) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

bool TestServer::Launch(const std::vector<std::string>& arguments) {
    // The first word is the launcher's when one is set, otherwise the server's path, so
    // FindProgram resolves whichever comes first.
    std::vector<std::string> words = launcher;
    words.push_back(tessarytest::ServerEnvironment::ExecutablePath());
    words.insert(words.end(), arguments.begin(), arguments.end());
    const std::string program = FindProgram(words.front());
    std::vector<char*> argv;
    // argv points into words and envp into variables, so both vectors must stay alive and
    // unchanged until execve.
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
    // This happens before anything is opened, so no descriptor is left behind.
    if (program.empty()) {
        return false;
    }

    // Everything the child needs is made here: between the fork and the exec it may only make
    // system calls (other threads of this process may hold any lock).
    int streams[3] = {::open("/dev/null", O_RDONLY | O_CLOEXEC), redirected[1], redirected[2]};
    const std::string* paths[3] = {nullptr, &stdoutPath, &stderrPath};
    bool opened[3] = {true, false, false};
    // Only streams without a caller descriptor get a file, truncated on each launch; opened
    // records which descriptors this process closes after the fork.
    for (int stream : {1, 2}) {
        if (streams[stream] < 0) {
            streams[stream] = ::open(paths[stream]->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            opened[stream] = true;
        }
    }
    // The child says through this pipe why its exec failed; it closes unread when the exec succeeds.
    int failure[2] = {-1, -1};
    // When an open or pipe2 fails, no fork happens: pid becomes -1 and Launch closes what it
    // opened, then returns false.
    const bool ready = streams[0] >= 0 && streams[1] >= 0 && streams[2] >= 0 && ::pipe2(failure, O_CLOEXEC) == 0;
    // The child takes the limit over from this process.
    rlimit childLimit{};
    // Only the soft limit changes; rlim_max stays as getrlimit reported it, so the child's
    // setrlimit fails if fileLimit exceeds it.
    const bool limited = fileLimit != 0 && getrlimit(RLIMIT_NOFILE, &childLimit) == 0;
    childLimit.rlim_cur = limited ? static_cast<rlim_t>(fileLimit) : childLimit.rlim_cur;
    // The server dies with the thread that started it: a test program that dies (aborted, or
    // killed for its time) takes its server along, and with it the relays of the server's mappings.
    // Only the main thread, which lives as long as the program, is a safe parent for that.
    const bool dieWithParent = ::gettid() == ::getpid();
    const pid_t parent = ::getpid();
    const char* directory = workingDirectory.empty() ? nullptr : workingDirectory.c_str();
    exited = false;
    pid = ready ? ::fork() : -1;
    if (pid == 0) {
        // Checking getppid after arming the signal catches a parent that died before the prctl
        // took effect.
        if (dieWithParent && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)) {
            ::_exit(127);
        }
        int error = 0;
        // dup2 clears close-on-exec on descriptors 0 to 2, so the child keeps them across exec
        // while the originals and the pipe close.
        for (int stream = 0; stream < 3 && error == 0; ++stream) {
            error = ::dup2(streams[stream], stream) < 0 ? errno : 0;
        }
        if (error == 0 && directory != nullptr && ::chdir(directory) != 0) {
            error = errno;
        }
        if (error == 0 && limited && ::setrlimit(RLIMIT_NOFILE, &childLimit) != 0) {
            error = errno;
        }
        if (error == 0) {
            ::execve(program.c_str(), argv.data(), envp.data());
            error = errno;
        }
        // The errno of the failing step goes to the parent; _exit skips the atexit handlers and
        // stdio buffers copied from this process.
        ssize_t written = ::write(failure[1], &error, sizeof error);
        (void)written;
        ::_exit(127);
    }
    for (int stream = 0; stream < 3; ++stream) {
        if (opened[stream] && streams[stream] >= 0) {
            ::close(streams[stream]);
        }
    }
    int error = 0;
    if (failure[1] >= 0) {
        ::close(failure[1]);
        // read returns 0 once a successful exec closes the write end, leaving error at 0; a
        // nonzero error means the child is exiting, so it is reaped before pid is reset.
        while (pid > 0 && ::read(failure[0], &error, sizeof error) < 0 && errno == EINTR) {
        }
        ::close(failure[0]);
    }
    if (pid > 0 && error != 0) {
        ::waitpid(pid, nullptr, 0);
    }
    if (pid <= 0 || error != 0) {
        pid = -1;
        return false;
    }
    return true;
}

bool TestServer::Start(const std::vector<std::string>& arguments) {
    if (!Launch(arguments)) {
        return false;
    }
    // Polling stops early if the process ends; the final IsRunning rejects a server that printed
    // its line and then exited.
    bool ready = testsupport::WaitFor(
        [this] { return !IsRunning() || ReadStdout().find("running at") != std::string::npos; },
        std::chrono::seconds(20));
    return ready && IsRunning();
}

// With WNOHANG, a result of 0 means the child still runs; pid means it ended and was reaped, and
// exited then prevents any later waitpid on a pid that may have been reused.
bool TestServer::IsRunning() {
    if (pid <= 0 || exited) {
        return false;
    }
    int status = 0;
    pid_t result = ::waitpid(pid, &status, WNOHANG);
    if (result == pid) {
        exited = true;
        // Through signed char, an exit code of 255 becomes -1, the same value as a death by
        // signal.
        exitStatus = WIFEXITED(status) ? static_cast<signed char>(WEXITSTATUS(status)) : -1;
        return false;
    }
    return result == 0;
}

bool TestServer::WaitForExit(int& exitCode, std::chrono::milliseconds timeout) {
    bool ended = testsupport::WaitFor([this] { return !IsRunning(); }, timeout);
    if (ended && exited) {
        // On a timeout, exitCode is left unchanged.
        exitCode = exitStatus;
    }
    return ended && exited;
}

// When the server has already exited, no signal is sent and its cached status is returned.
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
    // The child is reaped after SIGKILL, but -1000 still reports that the requested signal did not
    // end it.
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
