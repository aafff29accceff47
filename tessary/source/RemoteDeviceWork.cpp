#include "RemoteDeviceWork.h"

#include <sys/poll.h>

#include <algorithm>
#include <chrono>

#include "Log.h"
#include "ThreadName.h"
#include "WaitCancellation.h"

RemoteDeviceWork::~RemoteDeviceWork() {
    Cancel();
    for (auto& entry : devices) {
        if (entry.second.thread.joinable()) {
            entry.second.thread.join();
        }
    }
}

bool RemoteDeviceWork::Post(const std::string& serial, Prepare prepare, Finish finish) {
    if (devices.count(serial) == 0 && devices.size() >= kMaxDevices) {
        QZLOG_WARNING("Work for %zu remote devices is under way, as much as may be; refusing work for another",
                      kMaxDevices);
        return false;
    }
    Device& device = devices[serial];
    device.queue.push_back(Job{std::move(prepare), std::move(finish)});
    if (!device.busy) {
        StartNext(serial);
    }
    return true;
}

void RemoteDeviceWork::StartNext(const std::string& serial) {
    while (true) {
        auto found = devices.find(serial);
        if (found == devices.end()) {
            return;
        }
        Device& device = found->second;
        if (device.queue.empty()) {
            devices.erase(found);
            return;
        }
        Job job = std::move(device.queue.front());
        device.queue.pop_front();
        // Busy meanwhile: a preparation or an end that queues another job for the device must
        // not start it here as well.
        device.busy = true;
        Wait wait = job.prepare ? job.prepare() : Wait();
        if (!wait) {
            if (job.finish) {
                job.finish();
            }
            continue;
        }
        device.current = std::move(job.finish);
        device.thread = std::thread([this, serial, wait = std::move(wait)] {
            SetCurrentThreadName("RemoteDevice");
            WaitCancellation::Bind(&cancelled);
            wait();
            WaitCancellation::Bind(nullptr);
            {
                std::lock_guard<std::mutex> lock(mutex);
                finished.push_back(serial);
            }
            wake.Signal();
        });
        return;
    }
}

bool RemoteDeviceWork::EndFinished() {
    std::vector<std::string> ended;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ended.swap(finished);
        wake.Clear();
    }
    for (const std::string& serial : ended) {
        auto found = devices.find(serial);
        if (found == devices.end()) {
            continue;
        }
        found->second.thread.join();
        Finish finish = std::move(found->second.current);
        found->second.current = nullptr;
        if (finish) {
            finish();
        }
        // The end may have queued more; the map may have changed under it.
        found = devices.find(serial);
        if (found != devices.end()) {
            found->second.busy = false;
            StartNext(serial);
        }
    }
    return !ended.empty();
}

void RemoteDeviceWork::ApplyFinished() { EndFinished(); }

void RemoteDeviceWork::Cancel() { cancelled.store(true); }

void RemoteDeviceWork::RunToEnd(int64_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!devices.empty()) {
        if (EndFinished()) {
            continue;
        }
        const int64_t left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 && !cancelled.load()) {
            QZLOG_WARNING("Remote device work did not end in time; giving up its waits");
            Cancel();
        }
        pollfd item{wake.GetDescriptor(), POLLIN, 0};
        const int slice = left > 0 ? static_cast<int>(std::min<int64_t>(left, 100)) : 100;
        if (item.fd < 0 || ::poll(&item, 1, slice) < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}
