// What a spawned Process holds while its child runs: the write end of the child's standard input
// and the two threads that capture its standard output and standard error.
#pragma once

#include <string>
#include <thread>

#include "ProcessResult.h"
#include "UniqueFd.h"

class ProcessRunState {
public:
    // With `captureOutput`, starts the standard-output reader and then the standard-error reader,
    // each keeping at most `limit` bytes. Throws ProcessException when the readers cannot be set up.
    ProcessRunState(bool captureOutput, size_t limit, UniqueFd standardOutput, UniqueFd standardError,
                    UniqueFd input);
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
    // What one reader keeps of its stream.
    struct Capture {
        std::string text;
        uint64_t dropped = 0;  // bytes read past the limit
    };

    // Appends what is read from `pipe` to the capture, up to `limit` bytes and counting the rest,
    // until every writer has closed the pipe, or, once `stopEvent` is signalled, until nothing more
    // is waiting. Blocks between reads.
    static void MonitorStandardStream(int stopEvent, UniqueFd pipe, size_t limit, Capture* capture);

    UniqueFd stopEvent_;
    UniqueFd input_;
    std::thread standardOutputReader_;
    std::thread standardErrorReader_;
    Capture standardOutput_;
    Capture standardError_;
};
