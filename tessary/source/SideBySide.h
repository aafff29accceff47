// Runs the waits of several things each on a thread of its own, so that they take as long as the
// longest of them rather than as long as all of them together (the endings of one device's mirrors,
// the settling of what they leave open). The calling thread's wait cancellation is bound to each,
// so that they all give up with the caller's work.
#pragma once

#include <atomic>
#include <cstddef>
#include <future>
#include <system_error>
#include <vector>

#include "Log.h"
#include "WaitCancellation.h"

class SideBySide {
public:
    // Calls `each(i)` for every i below `count`, side by side, and returns once all of them
    // returned. One the system gives no thread for runs on the calling thread.
    template <typename Each>
    static void Run(size_t count, const Each& each) {
        if (count == 1) {
            each(0);
            return;
        }
        const std::atomic<bool>* cancellation = WaitCancellation::Current();
        std::vector<std::future<void>> runs;
        for (size_t i = 0; i < count; ++i) {
            try {
                runs.push_back(std::async(std::launch::async, [&each, cancellation, i] {
                    WaitCancellation::Bind(cancellation);
                    each(i);
                }));
            } catch (const std::system_error& error) {
                QZLOG_WARNING("No thread for a wait beside the others (%s): it waits on its own", error.what());
                each(i);
            }
        }
        for (std::future<void>& run : runs) {
            run.get();
        }
    }
};
