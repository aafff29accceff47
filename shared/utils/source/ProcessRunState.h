// What a spawned Process holds while its child runs: the write end of the child's standard input
// and the two threads that capture its standard output and standard error.
#pragma once

#include <string>
#include <thread>

#include "ProcessResult.h"
#include "UniqueFd.h"

class ProcessRunState {
public:
    // With `captureOutput`, starts the standard-output reader and then the standard-error reader.
    // Throws ProcessException when the readers cannot be set up.
    ProcessRunState(bool captureOutput, UniqueFd standardOutput, UniqueFd standardError, UniqueFd input);
    ~ProcessRunState();
    ProcessRunState(const ProcessRunState&) = delete;
    ProcessRunState& operator=(const ProcessRunState&) = delete;

    // Tells the readers to finish once nothing more is waiting in their pipes, and joins them.
    void Stop();

    // Stops, then copies the captured texts into `result`.
    void SetResult(ProcessResult& result);

    // Hands over the write end of the child's standard input; invalid when there is none or it was
    // handed over before.
    UniqueFd TakeInput();

private:
    // Appends everything read from `pipe` to `text` until every writer has closed the pipe, or,
    // once `stopEvent` is signalled, until nothing more is waiting. Blocks between reads.
    static void MonitorStandardStream(int stopEvent, UniqueFd pipe, std::string* text);

    UniqueFd stopEvent_;
    UniqueFd input_;
    std::thread standardOutputReader_;
    std::thread standardErrorReader_;
    std::string standardOutputText_;
    std::string standardErrorText_;
};
