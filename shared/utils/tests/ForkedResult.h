// Runs functions in forked children and hands back the text each returned. Used for functions that
// cache process-wide state on first use (home directory, search path): each case gets a fresh
// process with its own environment; and for processes that race each other on shared objects.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace utilstest {

// Runs `body` in `count` forked children that all start at the same moment. The text each child
// returned, in order; "<child failed>" for one that did not end normally.
inline std::vector<std::string> ForkedResults(int count, const std::function<std::string(int index)>& body) {
    struct Child {
        pid_t pid = -1;
        int output = -1;
    };
    std::vector<Child> children;
    int gate[2];
    if (pipe(gate) == 0) {
        for (int i = 0; i < count; ++i) {
            int channel[2];
            if (pipe(channel) != 0) {
                break;
            }
            pid_t pid = fork();
            if (pid == 0) {
                close(gate[1]);
                close(channel[0]);
                char byte;
                while (read(gate[0], &byte, 1) > 0) {
                }
                const std::string result = body(i);
                size_t written = 0;
                while (written < result.size()) {
                    ssize_t n = write(channel[1], result.data() + written, result.size() - written);
                    if (n <= 0) {
                        break;
                    }
                    written += static_cast<size_t>(n);
                }
                _exit(0);
            }
            close(channel[1]);
            if (pid < 0) {
                close(channel[0]);
                break;
            }
            children.push_back(Child{pid, channel[0]});
        }
        close(gate[0]);
        close(gate[1]);  // every child starts at once
    }
    std::vector<std::string> results;
    for (const Child& child : children) {
        std::string result;
        char buffer[512];
        ssize_t n;
        while ((n = read(child.output, buffer, sizeof(buffer))) > 0) {
            result.append(buffer, static_cast<size_t>(n));
        }
        close(child.output);
        int status = 0;
        const bool ended = waitpid(child.pid, &status, 0) == child.pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        results.push_back(ended ? result : "<child failed>");
    }
    results.resize(static_cast<size_t>(count), "<child failed>");
    return results;
}

// Runs `body` in one forked child; the text it returned, or "<child failed>".
inline std::string ForkedResult(const std::function<std::string()>& body) {
    return ForkedResults(1, [&body](int) { return body(); }).front();
}

}  // namespace utilstest
