/*
 * Runs per-device job queues, with their waits on threads beside the main loop. Post checks the
 * bounds and queues the job. StartNext prepares jobs in order until one hands back a wait, which
 * it starts on the device's thread. That thread records the serial in `finished` under the mutex
 * and signals the wake event. EndFinished, reached from ApplyFinished or RunToEnd, joins the
 * thread, runs the job's end and prepares the next job. `running` counts devices between a
 * preparation and their end; a device past that bound queues in `waiting` until StartWaiting
 * starts it.
 */
#include "RemoteDeviceWork.h"

#include <sys/poll.h>

#include <algorithm>
#include <chrono>

#include "Log.h"
#include "StringUtils.h"
#include "ThreadName.h"
#include "WaitCancellation.h"

// Cancels first, so waits that watch the flag return and each join below can finish.
RemoteDeviceWork::~RemoteDeviceWork() {
    Cancel();
    for (auto& entry : devices) {
        if (entry.second.thread.joinable()) {
            entry.second.thread.join();
        }
    }
}

const char RemoteDeviceWork::kBusyText[] = "Too much remote-device work is under way; try again later";
const char RemoteDeviceWork::kStoppingText[] = "server stopping";

size_t RemoteDeviceWork::CountRequests(const Device& device) const {
    // The job under way counts while it is a request. For example, one running request plus a
    // queue of two requests and one server job gives 3.
    size_t count = device.current && device.currentOrigin == Origin::Request ? 1 : 0;
    for (const Job& job : device.queue) {
        count += job.origin == Origin::Request ? 1 : 0;
    }
    return count;
}

bool RemoteDeviceWork::Post(const std::string& serial, Origin origin, Prepare prepare, Finish finish,
                            Refuse refused) {
    const char* refusal = nullptr;
    auto found = devices.find(serial);
    // Stopping refuses every origin, while the bounds below hold only for requests, so server work
    // always queues.
    if (stopping) {
        refusal = kStoppingText;
    } else if (origin == Origin::Request) {
        // A device not yet known counts against kMaxDevices: with 64 devices known, a request for
        // a 65th is refused. A request for a known device is judged by that device's count of
        // requests.
        if (found == devices.end() && devices.size() >= kMaxDevices) {
            refusal = kBusyText;
            uint64_t heldBack = 0;
            // Warnings are rate limited; the note reports how many warnings were held back before
            // this one.
            if (refusalWarnings.Allow(&heldBack)) {
                QZLOG_WARNING("Work for %zu remote devices is under way, as much as may be; refusing work for "
                              "another%s",
                              kMaxDevices, LogRateLimit::HeldBackNote(heldBack).c_str());
            }
        } else if (found != devices.end() && CountRequests(found->second) >= kMaxRequestsPerDevice) {
            refusal = kBusyText;
            uint64_t heldBack = 0;
            if (refusalWarnings.Allow(&heldBack)) {
                QZLOG_WARNING("Remote device %s has %zu requests queued, as many as may be; refusing another%s",
                              LogSafeText(serial).c_str(), kMaxRequestsPerDevice,
                              LogRateLimit::HeldBackNote(heldBack).c_str());
            }
        }
    }
    if (refusal != nullptr) {
        // The refusal is called before returning false, and the job's parts never run.
        if (refused) {
            refused(refusal);
        }
        return false;
    }
    // Creates the device's entry when it is new.
    Device& device = devices[serial];
    device.queue.push_back(Job{std::move(prepare), std::move(finish), std::move(refused), origin});
    // A busy device works through its own queue one job after another; a waiting one is started
    // later by StartWaiting.
    if (device.busy || device.waiting) {
        return true;
    }
    if (running >= kMaxDevices) {
        // Only the server's own work gets here: it waits for a thread instead of being dropped.
        device.waiting = true;
        waiting.push_back(serial);
        return true;
    }
    // Marked busy and counted before StartNext, which may forget the device and free the count
    // again when no job waits.
    device.busy = true;
    ++running;
    StartNext(serial);
    return true;
}

void RemoteDeviceWork::StartNext(const std::string& serial) {
    while (true) {
        // Looked up on each pass, because a preparation or an end may change the map.
        auto found = devices.find(serial);
        if (found == devices.end()) {
            return;
        }
        Device& device = found->second;
        if (device.queue.empty()) {
            // No job is left: the device is forgotten and its slot in `running` goes to a device
            // in `waiting`.
            devices.erase(found);
            --running;
            StartWaiting();
            return;
        }
        Job job = std::move(device.queue.front());
        device.queue.pop_front();
        // Busy meanwhile: a preparation or an end that queues another job for the device must
        // not start it here as well.
        Wait wait = job.prepare ? job.prepare() : Wait();
        // A job with no wait ends here at once and the loop takes the next job. For example, after
        // three such jobs the queue is empty and the device is forgotten.
        if (!wait) {
            if (job.finish) {
                job.finish();
            }
            continue;
        }
        // Looked up again, because the preparation may have changed the map.
        found = devices.find(serial);
        if (found == devices.end()) {
            return;
        }
        // An empty end is replaced, so `current` is set while the thread runs; CountRequests
        // counts the job under way through it.
        found->second.current = job.finish ? std::move(job.finish) : Finish([] {});
        found->second.currentOrigin = job.origin;
        // The thread binds the shared cancel flag so its wait can see Cancel, then records its
        // serial and signals the wake event for the main thread.
        found->second.thread = std::thread([this, serial, wait = std::move(wait)] {
            SetCurrentThreadName("RemoteDevice");
            WaitCancellation::Bind(&cancelled);
            wait();
            WaitCancellation::Bind(nullptr);
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Taken under the mutex, because the main thread swaps this list out in
                // EndFinished.
                finished.push_back(serial);
            }
            wake.Signal();
        });
        return;
    }
}

void RemoteDeviceWork::StartWaiting() {
    if (startingWaiting) {
        return;  // the outer call goes on with the list
    }
    startingWaiting = true;
    // Each started device takes a slot, which StartNext may free again at once when its jobs do
    // not wait, so the loop goes on.
    while (running < kMaxDevices && !waiting.empty()) {
        const std::string serial = waiting.front();
        waiting.pop_front();
        auto found = devices.find(serial);
        // Stale entries are skipped, since the device may be gone or already running.
        if (found == devices.end() || found->second.busy) {
            continue;
        }
        found->second.waiting = false;
        found->second.busy = true;
        ++running;
        StartNext(serial);
    }
    startingWaiting = false;
}

void RemoteDeviceWork::Stop() {
    // Set first, so any Post made from a refusal below is itself refused.
    stopping = true;
    Cancel();
    // Jobs that have not started are refused, after every queue is emptied: a refusal may post.
    std::vector<Refuse> refusals;
    for (auto entry = devices.begin(); entry != devices.end();) {
        for (Job& job : entry->second.queue) {
            if (job.refused) {
                refusals.push_back(std::move(job.refused));
            }
        }
        entry->second.queue.clear();
        // A busy device stays until its running job's thread ends; idle devices are dropped.
        entry = entry->second.busy ? std::next(entry) : devices.erase(entry);
    }
    waiting.clear();
    for (const Refuse& refused : refusals) {
        refused(kStoppingText);
    }
}

bool RemoteDeviceWork::EndFinished() {
    std::vector<std::string> ended;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The list is taken and the wake event cleared under one lock, so a serial pushed after
        // the swap signals again.
        ended.swap(finished);
        wake.Clear();
    }
    for (const std::string& serial : ended) {
        auto found = devices.find(serial);
        if (found == devices.end()) {
            continue;
        }
        // The thread records its serial just before it signals and returns, so the join waits only
        // for that return.
        found->second.thread.join();
        Finish finish = std::move(found->second.current);
        found->second.current = nullptr;
        if (finish) {
            finish();
        }
        // The end may have queued more; the map may have changed under it.
        StartNext(serial);
    }
    return !ended.empty();
}

void RemoteDeviceWork::ApplyFinished() { EndFinished(); }

void RemoteDeviceWork::Cancel() { cancelled.store(true); }

void RemoteDeviceWork::RunToEnd(int64_t timeoutMs) {
    // The deadline only cancels the waits; the loop still goes on until every device is forgotten.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!devices.empty()) {
        // Ending jobs may prepare more, so the loop checks again at once rather than sleeping.
        if (EndFinished()) {
            continue;
        }
        const int64_t left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // Runs once: after the deadline `cancelled` stays set, so the warning is logged a single
        // time.
        if (left <= 0 && !cancelled.load()) {
            QZLOG_WARNING("Remote device work did not end in time; giving up its waits");
            Cancel();
        }
        pollfd item{wake.GetDescriptor(), POLLIN, 0};
        // Each poll waits at most 100 ms. For example, with 250 ms left it waits 100, then 100,
        // then 50, and after the deadline 100 each time.
        const int slice = left > 0 ? static_cast<int>(std::min<int64_t>(left, 100)) : 100;
        // Without a descriptor, or when poll fails, a 10 ms sleep keeps the loop from spinning.
        if (item.fd < 0 || ::poll(&item, 1, slice) < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}
