/*
 * Tests the process utilities end to end by launching real children, mostly through "/bin/sh -c".
 * ProcessFactory gathers the argument vector, environment, working directory and stream options,
 * and Run or Spawn starts the child. Process then waits with a timeout, kills, finalizes or
 * attaches to a process id. ProcessResult reports the child as RUNNING, EXITED, CRASHED or ERROR,
 * with its code and any captured output. Several tests check that Process::ReapExitedChildren
 * collects ended children the utilities started, leaves other children alone, and that attached
 * objects still read the status afterwards.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Process.h"
#include "ProcessFactory.h"
#include "TestSupport.h"

// Handed to posix_spawn so that the foreign child gets this process's environment.
extern char** environ;

namespace {

// The code each ERROR result in these tests carries when no status can be read for the process.
constexpr int32_t kCode = ProcessResult::kInvalidHandleCode;

// The trailing "sh" becomes $0, so any arguments appended after it reach the script as $1 onward.
ProcessFactory Shell(const std::string& script) { return ProcessFactory({"/bin/sh", "-c", script, "sh"}); }

// Resolves symbolic links so that a directory can be compared with what "pwd -P" prints; a path
// that cannot be resolved gives empty text.
std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? resolved : "";
}

bool Exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

using testsupport::ProcState;

// CPU time used by every thread of this process, in seconds; it tells blocking apart from busy
// waiting.
double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

}  // namespace

// Arguments are joined with single spaces. One is wrapped in double quotes only when it holds a
// blank, tab, newline, carriage return, or one of | < > ^. Embedded quotes and backslashes stay as
// they are, and an empty argument adds nothing but its separating space.
TEST(BuildCommandLine, QuotesOnlyArgumentsWithBlanksOrShellCharacters) {
    struct Case {
        std::vector<std::string> arguments;
        std::string line;
    } cases[] = {
        {{"prog", "a b", "c"}, "prog \"a b\" c"},
        {{"prog", "a|b"}, "prog \"a|b\""},
        {{"prog", "x<y", "x>y", "x^y", "t\tab", "l\nf", "c\rr"},
         "prog \"x<y\" \"x>y\" \"x^y\" \"t\tab\" \"l\nf\" \"c\rr\""},
        {{"prog", "say\"hi\"", "back\\slash"}, "prog say\"hi\" back\\slash"},
        {{"prog", "", "c"}, "prog  c"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BuildCommandLine(c.arguments), c.line);
    }
}

// Codes from 0x80000000 through 0xCFFFFFFF are expected as CRASHED and every other code as EXITED,
// with the code bits unchanged; for example 0xC0000005 is CRASHED and 0xD0000000 is EXITED.
TEST(ProcessResult, KindFollowsTheCrashRangeOfTheCode) {
    struct Case {
        uint32_t code;
        ProcessResult::Kind kind;
    } cases[] = {
        {0, ProcessResult::EXITED},          {255, ProcessResult::EXITED},
        {0x7FFFFFFF, ProcessResult::EXITED}, {0x80000000, ProcessResult::CRASHED},
        {0x80000003, ProcessResult::CRASHED}, {0xC0000005, ProcessResult::CRASHED},
        {0xCFFFFFFF, ProcessResult::CRASHED}, {0xD0000000, ProcessResult::EXITED},
        {0xFFFFFFFF, ProcessResult::EXITED},
    };
    for (const Case& c : cases) {
        // The cast turns table values above 0x7FFFFFFF into negative int32 codes.
        ProcessResult result = ProcessResult::FromExitCode(static_cast<int32_t>(c.code));
        EXPECT_EQ(result.kind, c.kind) << std::hex << c.code;
        EXPECT_EQ(static_cast<uint32_t>(result.code), c.code);
    }
}

TEST(ProcessFactory, ArgumentsReachTheChildVerbatimWithoutAShell) {
    // $HOME, quotes, '*' and an empty argument must arrive unexpanded. printf writes each argument
    // followed by '|', so the empty last one shows as "||".
    ProcessResult result = ProcessFactory({"/bin/sh", "-c", "printf '%s|' \"$@\"", "sh", "a b", "$HOME", "\"q\"", "*", ""})
                               .CaptureOutput()
                               .Run();
    EXPECT_EQ(result.kind, ProcessResult::EXITED);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.standardOutput, "a b|$HOME|\"q\"|*||");
    EXPECT_EQ(result.standardError, "");
}

TEST(ProcessFactory, ProgramIsLookedUpOnThePath) {
    ProcessFactory factory({"echo", "found"});
    // The bare name is resolved to an absolute path before anything runs.
    EXPECT_EQ(factory.GetExecutablePath().front(), '/');
    ProcessResult result = factory.CaptureOutput().Run();
    EXPECT_EQ(result.kind, ProcessResult::EXITED);
    EXPECT_EQ(result.standardOutput, "found\n");
}

TEST(ProcessFactory, ExitCodesAndSignalDeaths) {
    struct Case {
        std::string script;
        ProcessResult::Kind kind;
        uint32_t code;
    } cases[] = {
        {"exit 0", ProcessResult::EXITED, 0},
        {"exit 3", ProcessResult::EXITED, 3},
        {"exit 255", ProcessResult::EXITED, 255},
        {"kill -SEGV $$", ProcessResult::CRASHED, ProcessResult::kSignalCodeBase + SIGSEGV},
        {"kill -TERM $$", ProcessResult::CRASHED, ProcessResult::kSignalCodeBase + SIGTERM},
        // A kill that did not come through Process::Kill is a crash too.
        {"kill -KILL $$", ProcessResult::CRASHED, ProcessResult::kSignalCodeBase + SIGKILL},
    };
    for (const Case& c : cases) {
        ProcessResult result = Shell(c.script).Run();
        EXPECT_EQ(result.kind, c.kind) << c.script;
        EXPECT_EQ(static_cast<uint32_t>(result.code), c.code) << c.script;
    }
}

TEST(ProcessFactory, CapturesOutputBeyondManyReadBuffersInOrder) {
    const int lines = 20000;
    // Each of the 20000 rounds writes one line to each stream, so both pipes must be drained while
    // the child runs or it would block on a full pipe.
    ProcessResult result =
        Shell("i=0; while [ $i -lt " + std::to_string(lines) + " ]; do echo \"out $i\"; echo \"err $i\" >&2; i=$((i+1)); done")
            .CaptureOutput()
            .Run();
    std::string expectedOut;
    std::string expectedErr;
    for (int i = 0; i < lines; ++i) {
        expectedOut += "out " + std::to_string(i) + "\n";
        expectedErr += "err " + std::to_string(i) + "\n";
    }
    ASSERT_GT(expectedOut.size(), 100u * 1024u);  // well past one read and one pipe buffer
    EXPECT_EQ(result.kind, ProcessResult::EXITED);
    EXPECT_TRUE(result.standardOutput == expectedOut) << result.standardOutput.size() << " bytes";
    EXPECT_TRUE(result.standardError == expectedErr) << result.standardError.size() << " bytes";
}

TEST(ProcessFactory, OutputIsCompleteWhenAGrandchildKeepsThePipesOpen) {
    // The background sleep inherits the pipes and outlives the shell; the wait must still end.
    ProcessResult result = Shell("echo before; sleep 30 & echo $! >&2; echo after").CaptureOutput().Run();
    EXPECT_EQ(result.kind, ProcessResult::EXITED);
    EXPECT_EQ(result.standardOutput, "before\nafter\n");
    // The shell wrote the grandchild's id to stderr, so the test can end the sleep itself.
    const int grandchild = std::atoi(result.standardError.c_str());
    ASSERT_GT(grandchild, 0);
    ::kill(grandchild, SIGKILL);
}

TEST(Process, WaitZeroOnARunningChildThenTheStoredResult) {
    ProcessFactory factory = Shell("read line; echo \"got $line\"; echo done >&2; exit 7");
    Process process = factory.CaptureOutput().OpenInputPipe().Spawn();
    EXPECT_TRUE(process.IsRunning());
    // Wait(0) on a running child returns at once with RUNNING, code 0 and no output yet.
    ProcessResult running = process.Wait(0);
    EXPECT_EQ(running.kind, ProcessResult::RUNNING);
    EXPECT_EQ(running.code, 0);
    EXPECT_EQ(running.standardOutput, "");

    FILE* input = process.GetInputFileDescriptor();
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(process.GetInputFileDescriptor(), nullptr);  // the write end was handed over
    std::fputs("hello\n", input);
    // fclose flushes the buffered line, so read gets it and the script goes on to exit 7.
    std::fclose(input);

    ProcessResult first = process.Wait(Process::kWaitForever);
    EXPECT_EQ(first.kind, ProcessResult::EXITED);
    EXPECT_EQ(first.code, 7);
    EXPECT_EQ(first.standardOutput, "got hello\n");
    EXPECT_EQ(first.standardError, "done\n");
    EXPECT_FALSE(process.IsRunning());
    // Once the child has ended, an immediate wait and an unbounded wait both return the stored
    // result, output included.
    for (uint64_t timeout : {uint64_t(0), Process::kWaitForever}) {
        ProcessResult again = process.Wait(timeout);
        EXPECT_EQ(again.kind, first.kind);
        EXPECT_EQ(again.code, first.code);
        EXPECT_EQ(again.standardOutput, first.standardOutput);
        EXPECT_EQ(again.standardError, first.standardError);
    }
    EXPECT_EQ(process.Kill().code, 7);  // a finished process keeps its result
    EXPECT_EQ(process.GetInputFileDescriptor(), nullptr);
}

TEST(Process, WritingToAChildThatClosedItsInputFailsWithoutKillingUs) {
    // The child closes its input and exits before anything is written, so the later write must
    // fail with EPIPE and leave this test program alive.
    Process process = Shell("exec 0<&-; exit 0").OpenInputPipe().Spawn();
    FILE* input = process.GetInputFileDescriptor();
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(process.Wait(Process::kWaitForever).kind, ProcessResult::EXITED);
    std::fputs("nobody reads this\n", input);
    // The stream is buffered, so the failure shows at fflush rather than at fputs.
    EXPECT_NE(std::fflush(input), 0);
    EXPECT_EQ(errno, EPIPE);
    std::fclose(input);
}

TEST(Process, NoInputStreamWithoutAnInputPipe) {
    Process process = Shell("exit 0").Spawn();
    EXPECT_EQ(process.GetInputFileDescriptor(), nullptr);
    process.Wait(Process::kWaitForever);
}

TEST(Process, WaitWithATimeOutSleepsWhileReadersWait) {
    // A child that keeps both captured streams open and silent: readers and waiter must block.
    Process process = Shell("read line").CaptureOutput().OpenInputPipe().Spawn();
    const auto start = std::chrono::steady_clock::now();
    const double cpuBefore = ProcessCpuSeconds();
    ProcessResult result = process.Wait(300);
    const double cpuUsed = ProcessCpuSeconds() - cpuBefore;
    EXPECT_EQ(result.kind, ProcessResult::RUNNING);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    // The wait lasts at least 300 ms, so a loop polling without sleep would use well over 0.1 s of
    // CPU.
    EXPECT_LT(cpuUsed, 0.1) << "a reader or the wait spins";
    // Closing the input lets read return, so the child exits.
    std::fclose(process.GetInputFileDescriptor());
    EXPECT_EQ(process.Wait(Process::kWaitForever).kind, ProcessResult::EXITED);
}

TEST(Process, KillEndsTheChildAsExitedMinusOne) {
    Process process = ProcessFactory({"/bin/sleep", "60"}).CaptureOutput().Spawn();
    ASSERT_TRUE(process.IsRunning());
    // Kill reports EXITED with code -1 rather than a crash by signal, and later calls return the
    // same stored result.
    ProcessResult killed = process.Kill();
    EXPECT_EQ(killed.kind, ProcessResult::EXITED);
    EXPECT_EQ(killed.code, -1);
    EXPECT_FALSE(process.IsRunning());
    EXPECT_EQ(process.Wait(0).code, -1);
    EXPECT_EQ(process.Kill().code, -1);
}

TEST(Process, FinalizeStoresTheResultWithTheOutputSoFar) {
    testsupport::TempDir dir;
    const std::string marker = dir / "printed";
    // The marker is created after the echo, so once it exists "early" is already in the pipe.
    Process process = Shell("echo early; : > '" + marker + "'; exec sleep 60").CaptureOutput().Spawn();
    ASSERT_TRUE(testsupport::WaitFor([&] { return Exists(marker); }));
    const uint32_t pid = process.GetPid();

    ProcessResult chosen;
    chosen.kind = ProcessResult::EXITED;
    chosen.code = 42;
    // Finalize stores the given result with the output read so far and returns the stored copy;
    // from then on Wait and Kill answer with it.
    const ProcessResult* stored = process.Finalize(chosen);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->code, 42);
    EXPECT_EQ(stored->standardOutput, "early\n");
    EXPECT_EQ(process.Wait(0).code, 42);
    EXPECT_EQ(process.Kill().code, 42);  // finalized: the stored result answers, nothing is killed
    EXPECT_FALSE(process.IsRunning());

    // The child itself still runs; once it ends it is collected, not left as a zombie.
    EXPECT_TRUE(Process(pid).IsRunning());
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    // The reaper is called on each poll, so the killed child gets collected while the test waits.
    EXPECT_TRUE(testsupport::WaitFor([&] {
        Process::ReapExitedChildren();
        return ProcState(pid) == 0;
    }));
}

TEST(Process, DestroyingARunningProcessStopsItsReaders) {
    uint32_t pid = 0;
    {
        // The Process is destroyed when its scope ends, while the child still runs. The child must
        // survive, so that it can then be attached by id and killed.
        Process process = Shell("exec sleep 60").CaptureOutput().Spawn();
        pid = process.GetPid();
    }
    Process attached(pid);
    EXPECT_TRUE(attached.IsRunning());
    EXPECT_EQ(attached.Kill().code, -1);
}

TEST(Process, EnvironmentEntriesReplaceInheritedOnes) {
    ::setenv("TSY_PROC_INHERITED", "kept", 1);
    ::setenv("TSY_PROC_REPLACED", "old", 1);
    // Later AddEnvironment entries replace earlier ones and inherited variables of the same name,
    // leaving one entry. Text after the first '=' belongs to the value, so TSY_PROC_ADDED is
    // "a=b".
    ProcessResult result =
        Shell("printf '%s\\n' \"$TSY_PROC_INHERITED\" \"$TSY_PROC_REPLACED\" \"$TSY_PROC_ADDED\"; "
              "env | grep -c '^TSY_PROC_REPLACED='")
            .AddEnvironment({"TSY_PROC_REPLACED=first", "TSY_PROC_ADDED=a=b"})
            .AddEnvironment({"TSY_PROC_REPLACED=new"})
            .CaptureOutput()
            .Run();
    EXPECT_EQ(result.standardOutput, "kept\nnew\na=b\n1\n");
    ::unsetenv("TSY_PROC_INHERITED");
    ::unsetenv("TSY_PROC_REPLACED");
}

TEST(Process, OnlyTheStandardStreamsReachTheChild) {
    // A descriptor this program left inheritable must not leak into the child either.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    const std::string fd = std::to_string(leaky);
    // The shell looks in /proc for descriptors 0, 1, 2 and the leaked one, and prints those the
    // child has.
    ProcessResult result = Shell("for f in 0 1 2 " + fd + "; do [ -e /proc/$$/fd/$f ] && printf '%s ' $f; done")
                               .CaptureOutput()
                               .OpenInputPipe()
                               .Run();
    ::close(leaky);
    EXPECT_EQ(result.standardOutput, "0 1 2 ");
}

TEST(Process, WorkingDirectory) {
    testsupport::TempDir dir;
    // "pwd -P" prints the resolved path, so the expected value is resolved with RealPath too.
    ProcessResult result = Shell("pwd -P").SetWorkingDirectory(dir.Path()).CaptureOutput().Run();
    EXPECT_EQ(result.standardOutput, RealPath(dir.Path()) + "\n");

    // The program's own directory; a relative program path is taken from our directory, not the
    // child's.
    testsupport::TempDir toolDir;
    const std::string tool = toolDir / "tool.sh";
    std::ofstream(tool) << "#!/bin/sh\npwd -P\n";
    ::chmod(tool.c_str(), 0700);
    ProcessFactory factory({tool});
    factory.RunInExecutableDirectory();
    // RunInExecutableDirectory sets the working directory to the program's directory, with a
    // trailing '/'.
    EXPECT_EQ(factory.GetWorkingDirectory(), toolDir.Path() + "/");
    EXPECT_EQ(factory.CaptureOutput().Run().standardOutput, RealPath(toolDir.Path()) + "\n");

    // A missing working directory makes Spawn throw rather than start the child elsewhere.
    EXPECT_THROW(Shell("true").SetWorkingDirectory(dir / "missing").Spawn(), ProcessException);
}

TEST(Process, DetachedChildGetsASessionOfItsOwn) {
    struct Case {
        bool console;
        bool detached;
        bool ownSession;
    } cases[] = {
        {false, false, false},
        {false, true, true},
        {true, false, false},
        {true, true, false},  // console wins; a warning says RunDetached is ignored
    };
    for (const Case& c : cases) {
        ProcessFactory factory({"/bin/sleep", "60"});
        if (c.console) factory.RunInConsole();
        if (c.detached) factory.RunDetached();
        Process process = factory.Spawn();
        const pid_t pid = static_cast<pid_t>(process.GetPid());
        // A child that leads its own session has a session id equal to its pid; otherwise it
        // shares this test's session.
        if (c.ownSession) {
            EXPECT_EQ(::getsid(pid), pid);
        } else {
            EXPECT_EQ(::getsid(pid), ::getsid(0));
        }
        process.Kill();
    }
}

TEST(Process, SpawnFailuresThrow) {
    testsupport::TempDir dir;
    const std::string notExecutable = dir / "data.txt";
    std::ofstream(notExecutable) << "text\n";
    // A bare name that is not on the path must not be run from the working directory.
    const std::string bareName = testsupport::UniqueName("tsy-no-such-program");
    std::ofstream(dir / bareName) << "#!/bin/sh\nexit 0\n";
    ::chmod((dir / bareName).c_str(), 0700);
    char previous[PATH_MAX];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
    // Each of these programs must throw: the bare name, found only in the working directory; the
    // missing path; and the file without execute permission.
    for (const std::string& program : {bareName, dir / "missing", notExecutable}) {
        try {
            ProcessFactory({program}).Spawn();
            ADD_FAILURE() << program << " was launched";
        } catch (const ProcessException& error) {
            // rfind at position 0 checks that the message starts with the prefix.
            EXPECT_EQ(std::string(error.what()).rfind("Failed to execute: ", 0), 0u) << error.what();
        }
    }
    // The old working directory is restored before the empty-argument case, which must throw as
    // well.
    ASSERT_EQ(::chdir(previous), 0);
    EXPECT_THROW(ProcessFactory(std::vector<std::string>{}).Spawn(), ProcessException);
}

TEST(Process, WithoutAProcessThereIsNoHandle) {
    // Neither id 0 nor an id far beyond any real process gives a handle: the process is not
    // running, and Wait and Kill report ERROR.
    for (uint32_t pid : {0u, 0xFFFFFFF0u}) {
        Process process(pid);
        EXPECT_FALSE(process.IsRunning());
        ProcessResult result = process.Wait(0);
        EXPECT_EQ(result.kind, ProcessResult::ERROR);
        EXPECT_EQ(result.code, kCode);
        EXPECT_EQ(process.Kill().kind, ProcessResult::ERROR);
    }
}

TEST(Process, AttachedToOurChildReadsItsRealStatus) {
    // The server's way: spawn, drop the launching object, attach by id later.
    ProcessFactory factory = Shell("read line; kill -SEGV $$");
    Process launched = factory.OpenInputPipe().Spawn();
    FILE* input = launched.GetInputFileDescriptor();
    ASSERT_NE(input, nullptr);
    const uint32_t pid = launched.GetPid();
    // Assigning Process(0) drops the launching object while the child still waits on its input.
    launched = Process(0);

    auto attached = std::make_unique<Process>(pid);
    EXPECT_TRUE(attached->IsRunning());
    EXPECT_EQ(attached->Wait(0).kind, ProcessResult::RUNNING);
    std::fclose(input);
    // An attached object still reads the real status of our own child, here a crash by SIGSEGV.
    ProcessResult result = attached->Wait(Process::kWaitForever);
    EXPECT_EQ(result.kind, ProcessResult::CRASHED);
    EXPECT_EQ(static_cast<uint32_t>(result.code), ProcessResult::kSignalCodeBase + SIGSEGV);

    // Two objects on one child, with the reaper running in between, read the same status.
    Process spawned = Shell("exit 5").Spawn();
    Process second(spawned.GetPid());
    // The reaper collects the child before either object waits, yet both still report exit code 5.
    ASSERT_TRUE(testsupport::WaitFor([&] {
        Process::ReapExitedChildren();
        return ProcState(spawned.GetPid()) == 0;
    }));
    EXPECT_EQ(spawned.Wait(Process::kWaitForever).code, 5);
    EXPECT_EQ(second.Wait(0).code, 5);
    EXPECT_EQ(second.Wait(0).kind, ProcessResult::EXITED);
}

TEST(Process, ReapingCollectsOnlyOurOwnChildren) {
    // A child started behind the process utilities' back stays for its owner to collect.
    pid_t foreign = 0;
    // Started with posix_spawn directly, so the process utilities know nothing of this child.
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>("exit 9"), nullptr};
    ASSERT_EQ(posix_spawn(&foreign, "/bin/sh", nullptr, nullptr, argv, environ), 0);
    // WNOWAIT sees that the foreign child has ended without taking its status.
    ASSERT_TRUE(testsupport::WaitFor([&] {
        siginfo_t info{};
        return ::waitid(P_PID, foreign, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == foreign;
    }));

    // One of ours that nobody waits for is collected, not left as a zombie.
    uint32_t ours = 0;
    {
        Process process = Shell("exit 0").Spawn();
        ours = process.GetPid();
    }
    EXPECT_TRUE(testsupport::WaitFor([&] {
        Process::ReapExitedChildren();
        return ProcState(ours) == 0;
    }));

    int status = 0;
    // The foreign child's status must still be there for waitpid after the reaper has run.
    ASSERT_EQ(::waitpid(foreign, &status, 0), foreign);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 9);
}

TEST(Process, AStatusTakenByAWaitElsewhereIsNeverReportedWrongly) {
    Process process = Shell("exit 4").Spawn();
    const pid_t pid = static_cast<pid_t>(process.GetPid());
    int status = 0;
    // The status is taken here first, so Wait can no longer read it and must report ERROR rather
    // than some other code.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ProcessResult result = process.Wait(Process::kWaitForever);
    EXPECT_EQ(result.kind, ProcessResult::ERROR);
    EXPECT_EQ(result.code, kCode);
}

TEST(Process, AttachedToAnotherProcess) {
    // The background sleep is orphaned when its shell exits: not our child.
    ProcessResult launched = Shell("sleep 60 >/dev/null 2>&1 & echo $!").CaptureOutput().Run();
    const uint32_t pid = static_cast<uint32_t>(std::atoi(launched.standardOutput.c_str()));
    ASSERT_GT(pid, 0u);
    Process killedByUs(pid);
    EXPECT_TRUE(killedByUs.IsRunning());
    EXPECT_EQ(killedByUs.Wait(0).kind, ProcessResult::RUNNING);
    // Killing an attached process that is not our child is reported like killing our own: EXITED
    // with code -1.
    ProcessResult killed = killedByUs.Kill();
    EXPECT_EQ(killed.kind, ProcessResult::EXITED);
    EXPECT_EQ(killed.code, -1);

    // One that ends otherwise: its end is seen, its exit code is not ours to read.
    launched = Shell("sleep 60 >/dev/null 2>&1 & echo $!").CaptureOutput().Run();
    const uint32_t other = static_cast<uint32_t>(std::atoi(launched.standardOutput.c_str()));
    ASSERT_GT(other, 0u);
    Process attached(other);
    EXPECT_TRUE(attached.IsRunning());
    ::kill(static_cast<pid_t>(other), SIGTERM);
    // For a process that is not our child, its end can be seen but not its status, so Wait reports
    // ERROR.
    ProcessResult ended = attached.Wait(Process::kWaitForever);
    EXPECT_EQ(ended.kind, ProcessResult::ERROR);
    EXPECT_EQ(ended.code, kCode);
    EXPECT_FALSE(attached.IsRunning());
}

TEST(Process, FindAndKillRunningProcessesByName) {
    testsupport::TempDir dir;
    const std::string name = testsupport::UniqueName("tsy-sleeper");
    const std::string program = dir / name;
    {
        // A copy of sleep under a unique name gives a process whose name no other process shares.
        std::ifstream source("/bin/sleep", std::ios::binary);
        std::ofstream copy(program, std::ios::binary);
        copy << source.rdbuf();
    }
    ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
    Process sleeper = ProcessFactory({program, "60"}).Spawn();
    const uint32_t pid = sleeper.GetPid();
    auto contains = [](const std::vector<uint32_t>& ids, uint32_t id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    };

    // The directory part of the name is ignored; the file name must match exactly.
    EXPECT_TRUE(contains(Process::FindRunningProcesses(("some/dir/" + name).c_str()), pid));
    // A name longer or shorter than the file name finds nothing.
    EXPECT_EQ(Process::FindRunningProcesses((name + ".bin").c_str()), std::vector<uint32_t>{});
    EXPECT_EQ(Process::FindRunningProcesses(name.substr(0, name.size() - 1).c_str()), std::vector<uint32_t>{});
    // A null name lists every running process, this test program included.
    const std::vector<uint32_t> all = Process::FindRunningProcesses(nullptr);
    EXPECT_TRUE(contains(all, pid));
    EXPECT_TRUE(contains(all, GetCurrentPid()));
    EXPECT_TRUE(Process::IsRunningByName(name.c_str()));

    // A null or empty name kills nothing and returns false.
    EXPECT_FALSE(Process::KillByName(nullptr));
    EXPECT_FALSE(Process::KillByName(""));
    EXPECT_TRUE(Process::KillByName(name.c_str()));
    // The spawning object sees a kill by name as EXITED with code -1, the same as its own Kill.
    ProcessResult result = sleeper.Wait(Process::kWaitForever);
    EXPECT_EQ(result.kind, ProcessResult::EXITED);
    EXPECT_EQ(result.code, -1);
    EXPECT_FALSE(Process::IsRunningByName(name.c_str()));
    EXPECT_FALSE(Process::KillByName(name.c_str()));
}
