// Work on remote devices that waits on something outside the server: runs of the device-bridge
// tool and commands to a device's socket server. Such waits take seconds, and a hung tool or a
// vanished device makes them last their whole time limit, so they run on threads beside the main
// loop, which goes on serving meanwhile.
//
// A job has three parts. Its preparation runs on the main thread when the job's turn comes and
// hands back the part that waits (or nothing); that part runs on a thread of its own; its end
// runs on the main thread again, in ApplyFinished, where the result is applied to the server's
// state. The jobs of one device run one after the other, all three parts of one before the next
// is prepared, so a device's client is only ever used by one thread at a time and every job sees
// what the one before it did; jobs of different devices run side by side.
//
// Used on the main thread only; the waiting parts touch nothing of the server's state but what
// their preparation handed them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "WakeEvent.h"

class RemoteDeviceWork {
public:
    using Wait = std::function<void()>;
    using Prepare = std::function<Wait()>;
    using Finish = std::function<void()>;

    // Devices that may have jobs at once: each costs a thread while its job waits.
    static constexpr size_t kMaxDevices = 64;

    RemoteDeviceWork() = default;
    // Cancels what still runs and waits for its threads; the jobs' ends do not run.
    ~RemoteDeviceWork();
    RemoteDeviceWork(const RemoteDeviceWork&) = delete;
    RemoteDeviceWork& operator=(const RemoteDeviceWork&) = delete;

    // Queues a job for the device `serial`. False, with nothing queued, when kMaxDevices other
    // devices have jobs already.
    bool Post(const std::string& serial, Prepare prepare, Finish finish);
    // Readable while a waiting part has ended and its job waits for ApplyFinished.
    int GetWakeDescriptor() const { return wake.GetDescriptor(); }
    // Ends the jobs whose waiting part has ended, and prepares each device's next one.
    void ApplyFinished();
    // Whether the device has a job queued or under way.
    bool HasJobs(const std::string& serial) const { return devices.count(serial) != 0; }
    bool IsIdle() const { return devices.empty(); }

    // Runs the queued jobs to their end, waiting at most `timeoutMs`; after that, waits that are
    // still going give up (a tool run is killed, a device command fails) and the jobs end with
    // what they have. For the server's last work, when the main loop no longer runs.
    void RunToEnd(int64_t timeoutMs);
    // Makes the waits under way give up at once, and those started later too.
    void Cancel();

private:
    struct Job {
        Prepare prepare;
        Finish finish;
    };
    struct Device {
        std::deque<Job> queue;
        // The job whose waiting part runs, and its thread.
        Finish current;
        std::thread thread;
        // A job of the device is between its preparation and its end.
        bool busy = false;
    };

    // Prepares the device's next jobs until one has a part that waits (started on its thread) or
    // none is left (the device is forgotten).
    void StartNext(const std::string& serial);
    // Joins the ended waits and ends their jobs; true when any ended.
    bool EndFinished();

    std::map<std::string, Device> devices;
    WakeEvent wake;
    std::atomic<bool> cancelled{false};
    // Serials whose waiting part ended; written by the threads, read by the main thread.
    std::mutex mutex;
    std::vector<std::string> finished;
};
