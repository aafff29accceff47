#include "ProcessFactory.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <unordered_map>

#include "ChildProcessTable.h"
#include "PidFd.h"
#include "ExecutableUtils.h"
#include "Log.h"
#include "PathUtils.h"
#include "ProcessRunState.h"
#include "SystemInfo.h"
#include "UniqueFd.h"

extern char** environ;

namespace {

std::string EnvironmentName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// This program's environment without the entries that `added` replaces, then `added`, where of
// two added entries with one name the later wins.
std::vector<std::string> BuildEnvironment(const std::vector<std::string>& added) {
    std::unordered_map<std::string, size_t> lastOfName;
    for (size_t i = 0; i < added.size(); ++i) lastOfName[EnvironmentName(added[i])] = i;
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string text(*entry);
        if (lastOfName.count(EnvironmentName(text)) == 0) environment.push_back(std::move(text));
    }
    for (size_t i = 0; i < added.size(); ++i) {
        if (lastOfName[EnvironmentName(added[i])] == i) environment.push_back(added[i]);
    }
    return environment;
}

// A null-terminated array of C strings over `texts`, which must outlive it.
std::vector<char*> MakeCStringArray(const std::vector<std::string>& texts) {
    std::vector<char*> array;
    array.reserve(texts.size() + 1);
    for (const std::string& text : texts) array.push_back(const_cast<char*>(text.c_str()));
    array.push_back(nullptr);
    return array;
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Both ends are close-on-exec: the child receives its end only through the dup2 of the launch.
Pipe MakePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessException("Failed to create pipes: " + GetSystemErrorText(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class SpawnSettings {
public:
    SpawnSettings() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
    }
    ~SpawnSettings() {
        posix_spawnattr_destroy(&attributes_);
        posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    posix_spawn_file_actions_t* Actions() { return &actions_; }
    posix_spawnattr_t* Attributes() { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

[[noreturn]] void ThrowExecuteFailure(int error) {
    throw ProcessException("Failed to execute: " + GetSystemErrorText(error));
}

}  // namespace

std::string BuildCommandLine(const std::vector<std::string>& arguments) {
    std::string line;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) line += ' ';
        const std::string& argument = arguments[i];
        if (argument.find_first_of(" \t\r\n|<>^") != std::string::npos) {
            line += '"';
            line += argument;
            line += '"';
        } else {
            line += argument;
        }
    }
    return line;
}

ProcessFactory::ProcessFactory(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {
    if (!arguments_.empty()) executablePath_ = FindExecutable(arguments_.front());
}

ProcessFactory& ProcessFactory::CaptureOutput(size_t limitBytes) {
    captureOutput_ = true;
    captureLimit_ = limitBytes;
    return *this;
}

ProcessFactory& ProcessFactory::OpenInputPipe() {
    inputPipe_ = true;
    return *this;
}

ProcessFactory& ProcessFactory::RunUnderDebugger() {
    runUnderDebugger_ = true;
    return *this;
}

ProcessFactory& ProcessFactory::RunInConsole() {
    runInConsole_ = true;
    return *this;
}

ProcessFactory& ProcessFactory::RunDetached() {
    runDetached_ = true;
    return *this;
}

ProcessFactory& ProcessFactory::AddEnvironment(const std::vector<std::string>& entries) {
    environment_.insert(environment_.end(), entries.begin(), entries.end());
    return *this;
}

ProcessFactory& ProcessFactory::SetWorkingDirectory(const std::string& directory) {
    workingDirectory_ = directory;
    return *this;
}

ProcessFactory& ProcessFactory::RunInExecutableDirectory() {
    workingDirectory_ = GetDirectoryName(executablePath_);
    return *this;
}

Process ProcessFactory::Spawn() const {
    if (arguments_.empty()) ThrowExecuteFailure(EINVAL);
    if (GetLogger().GetVerbosity() >= 4) {
        std::string text = workingDirectory_ + "> ";
        for (const std::string& entry : environment_) text += entry + " ";
        text += BuildCommandLine(arguments_);
        QZLOG_VERBOSE("Spawning process: %s", text.c_str());
    }

    // A bare name that the program search did not find is not run from the working directory.
    std::string program = executablePath_;
    if (program.find('/') == std::string::npos) ThrowExecuteFailure(ENOENT);
    // Relative to this program's working directory, not to the child's.
    if (!IsAbsolutePath(program)) program = GetAbsolutePath(program);

    SpawnSettings settings;
    Pipe standardOutput;
    Pipe standardError;
    Pipe input;
    if (captureOutput_) {
        standardOutput = MakePipe();
        standardError = MakePipe();
        posix_spawn_file_actions_adddup2(settings.Actions(), standardOutput.write.Get(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(settings.Actions(), standardError.write.Get(), STDERR_FILENO);
    }
    if (inputPipe_) {
        input = MakePipe();
        posix_spawn_file_actions_adddup2(settings.Actions(), input.read.Get(), STDIN_FILENO);
    }
    // Only the three standard streams reach the child, whatever this program holds open.
    posix_spawn_file_actions_addclosefrom_np(settings.Actions(), STDERR_FILENO + 1);
    if (!workingDirectory_.empty()) {
        posix_spawn_file_actions_addchdir_np(settings.Actions(), workingDirectory_.c_str());
    }

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (runInConsole_) {
        if (runDetached_) QZLOG_WARNING("Failed to combine RunInConsole() with RunDetached(); ignoring RunDetached()");
    } else if (runDetached_) {
        flags |= POSIX_SPAWN_SETSID;
    }
    if (runUnderDebugger_) QZLOG_WARNING("RunUnderDebugger() is not available on this platform; ignoring it");
    // The child starts with no blocked signals and default handling, whatever this program set up.
    sigset_t noSignals;
    sigemptyset(&noSignals);
    sigset_t allSignals;
    sigfillset(&allSignals);
    sigdelset(&allSignals, SIGKILL);
    sigdelset(&allSignals, SIGSTOP);
    posix_spawnattr_setsigmask(settings.Attributes(), &noSignals);
    posix_spawnattr_setsigdefault(settings.Attributes(), &allSignals);
    posix_spawnattr_setflags(settings.Attributes(), flags);

    std::vector<std::string> environmentTexts;
    std::vector<char*> environmentArray;
    char** environment = environ;
    if (!environment_.empty()) {
        environmentTexts = BuildEnvironment(environment_);
        environmentArray = MakeCStringArray(environmentTexts);
        environment = environmentArray.data();
    }
    std::vector<char*> argumentArray = MakeCStringArray(arguments_);

    // The readers start before the child so that a failure to start them launches nothing.
    auto runState = std::make_unique<ProcessRunState>(captureOutput_, captureLimit_, std::move(standardOutput.read),
                                                      std::move(standardError.read), std::move(input.write));

    pid_t pid = 0;
    int error = posix_spawn(&pid, program.c_str(), settings.Actions(), settings.Attributes(), argumentArray.data(),
                            environment);
    if (error != 0) ThrowExecuteFailure(error);
    // The child has its copies; ours would keep its streams from ever ending.
    standardOutput.write.Reset();
    standardError.write.Reset();
    input.read.Reset();

    UniqueFd handle(OpenPidFd(pid));
    UniqueFd tableHandle(handle.IsValid() ? ::fcntl(handle.Get(), F_DUPFD_CLOEXEC, 0) : -1);
    if (!tableHandle.IsValid()) {
        // Without a handle the child could be neither waited for nor told from a later process
        // with its id: take it back rather than leave it running unwatched.
        error = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        ThrowExecuteFailure(error);
    }
    std::shared_ptr<ChildProcessEntry> child = ChildProcessTable::Get().Add(pid, std::move(tableHandle));
    return Process(static_cast<uint32_t>(pid), handle.Release(), std::move(child), std::move(runState));
}

ProcessResult ProcessFactory::Run() const {
    Process process = Spawn();
    return process.Wait(Process::kWaitForever);
}
