// Describes one launch of a program (arguments, added environment, working directory, console and
// stream options) and starts it. The program is run from an argument vector, never through a
// shell. The setters change the description and return it for chaining.
#pragma once

#include <string>
#include <vector>

#include "Process.h"
#include "ProcessException.h"
#include "ProcessResult.h"

// The arguments joined with one blank, for showing a launch. An argument holding a blank, tab,
// carriage return, line feed, '|', '<', '>' or '^' is put between double quotes, unchanged inside;
// any other is written unchanged.
std::string BuildCommandLine(const std::vector<std::string>& arguments);

class ProcessFactory {
public:
    // The first argument names the program as the child sees itself; the program run is
    // FindExecutable of it.
    explicit ProcessFactory(std::vector<std::string> arguments);

    static constexpr size_t kUnlimitedOutput = static_cast<size_t>(-1);

    // Captures the child's standard output and standard error into the final result, at most
    // `limitBytes` of each; the rest is still read (so the child never blocks on a full pipe) and
    // only counted (ProcessResult::standardOutputDropped, standardErrorDropped).
    ProcessFactory& CaptureOutput(size_t limitBytes = kUnlimitedOutput);
    // Gives the child a pipe as standard input; see Process::GetInputFileDescriptor.
    ProcessFactory& OpenInputPipe();
    // Not available on this platform: the child is launched normally, with a warning.
    ProcessFactory& RunUnderDebugger();
    // Keeps the child in this program's session and terminal; wins over RunDetached.
    ProcessFactory& RunInConsole();
    // Starts the child in a session of its own, away from this program's terminal.
    ProcessFactory& RunDetached();
    // NAME=value entries for the child's environment; each replaces an inherited entry of the
    // same name, and of two added entries of one name the later wins.
    ProcessFactory& AddEnvironment(const std::vector<std::string>& entries);
    // Empty: this program's working directory.
    ProcessFactory& SetWorkingDirectory(const std::string& directory);
    // The working directory becomes the directory of the program.
    ProcessFactory& RunInExecutableDirectory();

    // Starts the child. Throws ProcessException ("Failed to create pipes: ...",
    // "Failed to execute: ...") when it cannot be started.
    Process Spawn() const;

    // Spawn, then wait without limit. A ProcessException of the spawn passes to the caller.
    ProcessResult Run() const;

    const std::string& GetExecutablePath() const { return executablePath_; }
    const std::vector<std::string>& GetArguments() const { return arguments_; }
    const std::vector<std::string>& GetEnvironment() const { return environment_; }
    const std::string& GetWorkingDirectory() const { return workingDirectory_; }

private:
    std::string executablePath_;
    std::vector<std::string> arguments_;
    std::vector<std::string> environment_;
    std::string workingDirectory_;
    bool runInConsole_ = false;
    bool captureOutput_ = false;
    size_t captureLimit_ = kUnlimitedOutput;
    bool inputPipe_ = false;
    bool runDetached_ = false;
    bool runUnderDebugger_ = false;
};
