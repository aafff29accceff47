// Runs a function in a forked child and hands back the text it returned. Used for functions that
// cache process-wide state on first use (home directory, search path): each case gets a fresh
// process with its own environment.
#pragma once

#include <functional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace utilstest {

inline std::string ForkedResult(const std::function<std::string()>& body) {
    int channel[2];
    if (pipe(channel) != 0) {
        return "<pipe failed>";
    }
    pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        std::string result = body();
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
    std::string result;
    char buffer[512];
    ssize_t n;
    while ((n = read(channel[0], buffer, sizeof(buffer))) > 0) {
        result.append(buffer, static_cast<size_t>(n));
    }
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "<child failed>";
    }
    return result;
}

}  // namespace utilstest
