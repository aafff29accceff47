// A named mutex shared by the processes of one user. It is owned by the thread that locked it and
// is recursive: the owning thread may lock it again, and every successful lock needs its own
// unlock. An owner that ends without unlocking does not block anyone: the next locker takes the
// mutex over (with a warning) and owns it. A program that takes such a mutex over by other means
// and lets it go without marking it consistent leaves it unusable for good: every lock fails at
// once from then on, and the failure is logged a few times a minute per mutex, not at every call.
//
// The mutex lives while some process holds it open (Create or Open) and goes with the last one.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <pthread.h>

#include "LogRateLimit.h"
#include "SharedObjectHandle.h"

class SharedMutex {
public:
    // Time-outs at or above this many milliseconds wait without limit.
    static constexpr uint64_t kWaitForever = 0xFFFFFFFFull;

    SharedMutex() = default;
    explicit SharedMutex(const std::string& name);
    // Gives up every ownership the calling thread holds and closes the mutex.
    ~SharedMutex();
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    // Creates the named mutex, or joins it when some process holds it (`joined` tells which);
    // not owned afterwards.
    bool Create(bool* joined = nullptr);
    // Opens the existing named mutex.
    bool Open();
    // Whether a mutex of this name exists (held open by some process).
    bool Exists() const;

    // Waits up to `timeoutMs` for ownership: 0 tries once, kWaitForever (or more) waits without
    // limit. A time-out sets `timedOut` (when given) and returns false without a message; any other
    // failure leaves it unset: waiting longer would not help.
    bool Lock(uint64_t timeoutMs, bool* timedOut);
    bool Lock();
    // Releases one ownership of the calling thread. The time-out is not used.
    bool Unlock(uint64_t timeoutMs, bool* timedOut);
    bool Unlock();

    // Releases every ownership the calling thread holds and closes the mutex; false when it was
    // not open.
    bool Close();
    // Closes the mutex when open, then true only when no process holds a mutex of this name.
    bool Delete();

    bool IsOpen() const { return mutex_ != nullptr; }
    // Whether the mutex open here still goes by its name (nobody removed the name meanwhile).
    bool HasName() const { return object_.HasName(); }
    const std::string& GetName() const { return name_; }

private:
    bool Map(const char* function);
    // Whether the object still holds the whole mutex; logs `what` failed when it does not.
    bool IsWhole(const char* what) const;
    // The object's length when it is too short to hold the mutex, else -1.
    int64_t ShortLength() const;
    void ReleaseAll();
    // Logs why a lock failed, a few times per period: callers may try again and again.
    void LogLockFailure(const std::string& why);

    std::string name_;
    SharedObjectHandle object_;
    pthread_mutex_t* mutex_ = nullptr;
    // Lock failures of this mutex, from whichever thread locks it.
    std::mutex failureLinesMutex_;
    LogRateLimit failureLines_{3, std::chrono::minutes(1)};
};
