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
// What a client asks for is bounded: a device takes a few requests at a time, and work for a
// device that has none is refused while many others have some. What the server owes its devices
// (mirrors, letting go, teardowns, purges) is never refused for want of room: it waits its turn,
// and the bound on devices bounds the threads, not that work. Once stopping, no job that has not
// started starts: each is refused, so that its requester is answered.
//
// Used on the main thread only; the waiting parts touch nothing of the server's state but what
// their preparation handed them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogRateLimit.h"
#include "WakeEvent.h"

class RemoteDeviceWork {
public:
    using Wait = std::function<void()>;
    using Prepare = std::function<Wait()>;
    using Finish = std::function<void()>;
    // Called in place of a job's parts when it will not run, with the reason for its requester.
    using Refuse = std::function<void(const std::string& reason)>;

    // Who a job is for: a client's request, or the server's own work for a device.
    enum class Origin { Request, Server };

    // Devices whose jobs run at once: each costs a thread while its job waits. Requests for a
    // further device are refused meanwhile.
    static constexpr size_t kMaxDevices = 64;
    // Requests one device takes at a time, queued or under way. Each may run the bridge tool for
    // seconds; a client that asks again and again is refused rather than queue hours of work.
    static constexpr size_t kMaxRequestsPerDevice = 8;
    // The reasons a job is refused.
    static const char kBusyText[];
    static const char kStoppingText[];

    RemoteDeviceWork() = default;
    // Cancels what still runs and waits for its threads; the jobs' ends do not run.
    ~RemoteDeviceWork();
    RemoteDeviceWork(const RemoteDeviceWork&) = delete;
    RemoteDeviceWork& operator=(const RemoteDeviceWork&) = delete;

    // Queues a job for the device `serial`. False, with `refused` called (when given) and nothing
    // queued, for a request beyond the bounds above, and for any job once stopping.
    bool Post(const std::string& serial, Origin origin, Prepare prepare, Finish finish, Refuse refused = nullptr);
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
    // Cancels, and refuses every job that has not started and every job posted from now on.
    void Stop();

private:
    struct Job {
        Prepare prepare;
        Finish finish;
        Refuse refused;
        Origin origin = Origin::Request;
    };
    struct Device {
        std::deque<Job> queue;
        // The job whose waiting part runs, and its thread.
        Finish current;
        Origin currentOrigin = Origin::Request;
        std::thread thread;
        // A job of the device is between its preparation and its end.
        bool busy = false;
        // Waits in `waiting` for a thread.
        bool waiting = false;
    };

    // Prepares the device's next jobs until one has a part that waits (started on its thread) or
    // none is left (the device is forgotten, and a device waiting for a thread gets its turn).
    void StartNext(const std::string& serial);
    // Starts the devices waiting for a thread while there is room.
    void StartWaiting();
    // Joins the ended waits and ends their jobs; true when any ended.
    bool EndFinished();
    size_t CountRequests(const Device& device) const;

    std::map<std::string, Device> devices;
    // Devices with jobs running (between a preparation and its end), and devices whose next job
    // waits for a thread, in the order they came.
    size_t running = 0;
    std::deque<std::string> waiting;
    bool startingWaiting = false;
    bool stopping = false;
    LogRateLimit refusalWarnings{5, std::chrono::seconds(5)};
    WakeEvent wake;
    std::atomic<bool> cancelled{false};
    // Serials whose waiting part ended; written by the threads, read by the main thread.
    std::mutex mutex;
    std::vector<std::string> finished;
};
