/*
 * Wraps a pthread mutex kept in a named shared object, so that separate processes can lock it by
 * name. Create or Open obtains the object through SharedObjectHandle, and Map then maps just the
 * mutex into this process. Lock and Unlock act on that mapping. Close undoes this thread's holds
 * before unmapping and letting go of the object. Lock and Unlock recheck the object's length
 * before touching the mutex, since a shortened object cannot be touched safely.
 */
#include "SharedMutex.h"

#include <cerrno>
#include <ctime>

#include <sys/mman.h>

#include "Log.h"
#include "SystemInfo.h"

namespace {

// Makes the mutex in a fresh object before any other process can reach it: shared between
// processes, recursive, and robust, so that an owner that dies hands the mutex on instead of
// leaving it locked for good.
bool InitializeMutex(int fd) {
    // This mapping lives only for initialisation; every opener maps the mutex again through Map.
    void* memory = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        return false;
    }
    pthread_mutexattr_t attributes;
    int result = pthread_mutexattr_init(&attributes);
    if (result == 0) {
        if ((result = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED)) == 0 &&
            (result = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE)) == 0 &&
            (result = pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST)) == 0) {
            result = pthread_mutex_init(static_cast<pthread_mutex_t*>(memory), &attributes);
        }
        pthread_mutexattr_destroy(&attributes);
    }
    munmap(memory, sizeof(pthread_mutex_t));
    // Passing the pthread result through errno lets CreateObject report why initialisation failed;
    // after a failed mmap, errno already holds the cause.
    errno = result;
    return result == 0;
}

}  // namespace

SharedMutex::SharedMutex(const std::string& name) : name_(name) {}

SharedMutex::~SharedMutex() { Close(); }

bool SharedMutex::Map(const char* function) {
    int64_t length = object_.GetLength();
    // An object shorter than one pthread_mutex_t cannot hold a mutex built by InitializeMutex, so
    // the handle is dropped and mutex_ stays null.
    if (length < static_cast<int64_t>(sizeof(pthread_mutex_t))) {
        QZLOG_ERROR("%s mutex %s: it is not a mutex (%lld bytes)", function, name_.c_str(),
                    static_cast<long long>(length));
        object_.Close();
        return false;
    }
    void* memory =
        mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED, object_.Get(), 0);
    if (memory == MAP_FAILED) {
        QZLOG_ERROR("%s mutex %s: %s", function, name_.c_str(), GetSystemErrorText(errno).c_str());
        object_.Close();
        return false;
    }
    mutex_ = static_cast<pthread_mutex_t*>(memory);
    return true;
}

// joined, when given, tells whether an existing mutex was joined (true) or a new one was built
// (false); InitializeMutex runs only in the second case.
bool SharedMutex::Create(bool* joined) {
    if (mutex_ != nullptr) {
        QZLOG_ERROR("Failed to create mutex %s, already open", name_.c_str());
        return false;
    }
    // The 'm' kind keeps mutex objects apart from objects of other kinds with the same name; an
    // empty path means EscapeName refused the name.
    std::string path = SharedObjectHandle::ObjectPath('m', name_);
    if (path.empty()) {
        QZLOG_ERROR("Failed to create mutex %s: %s", name_.c_str(), "invalid name");
        return false;
    }
    if (!object_.CreateObject(path, sizeof(pthread_mutex_t), InitializeMutex, joined)) {
        // errno is saved because building the log text may change it, and callers read it after a
        // false return.
        int error = errno;
        QZLOG_ERROR("Failed to create mutex %s: %s", name_.c_str(), GetSystemErrorText(error).c_str());
        errno = error;
        return false;
    }
    return Map("Failed to create");
}

bool SharedMutex::Open() {
    if (mutex_ != nullptr) {
        QZLOG_ERROR("Failed to open mutex %s, already open", name_.c_str());
        return false;
    }
    std::string path = SharedObjectHandle::ObjectPath('m', name_);
    if (path.empty()) {
        QZLOG_ERROR("Failed to open mutex %s, does not exist: %s", name_.c_str(), "invalid name");
        return false;
    }
    if (!object_.OpenObject(path)) {
        QZLOG_ERROR("Failed to open mutex %s, does not exist: %s", name_.c_str(),
                    GetSystemErrorText(errno).c_str());
        return false;
    }
    return Map("Failed to open");
}

bool SharedMutex::Exists() const {
    std::string path = SharedObjectHandle::ObjectPath('m', name_);
    return !path.empty() && SharedObjectHandle::ObjectExists(path);
}

// Returns -1 while the object is at least one pthread_mutex_t long, otherwise the length found.
int64_t SharedMutex::ShortLength() const {
    // Another program may have cut the object short; touching the mutex then would kill this
    // process (SIGBUS) instead of failing.
    int64_t length = object_.GetLength();
    return length >= static_cast<int64_t>(sizeof(pthread_mutex_t)) ? -1 : length;
}

bool SharedMutex::IsWhole(const char* what) const {
    int64_t length = ShortLength();
    if (length < 0) {
        return true;
    }
    QZLOG_ERROR("%s mutex %s: its object was cut short (%lld bytes)", what, name_.c_str(),
                static_cast<long long>(length));
    return false;
}

// A timeoutMs of 0 tries once, kWaitForever or more waits without limit, and anything between
// waits until a monotonic deadline. timedOut turns true only for a busy mutex or a passed
// deadline, so false with timedOut false means an error.
bool SharedMutex::Lock(uint64_t timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (mutex_ == nullptr) {
        QZLOG_ERROR("Failed to lock mutex %s, not open", name_.c_str());
        return false;
    }
    if (int64_t length = ShortLength(); length >= 0) {
        LogLockFailure("its object was cut short (" + std::to_string(length) + " bytes)");
        return false;
    }
    int result;
    if (timeoutMs == 0) {
        result = pthread_mutex_trylock(mutex_);
    } else if (timeoutMs >= kWaitForever) {
        result = pthread_mutex_lock(mutex_);
    } else {
        struct timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        // For 2500 ms from 10 s 700000000 ns: the seconds become 12 and the nanoseconds
        // 1200000000, and the carry below makes that 13 s 200000000 ns.
        deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
        deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        // CLOCK_MONOTONIC keeps the deadline unaffected by changes to the wall clock.
        result = pthread_mutex_clocklock(mutex_, CLOCK_MONOTONIC, &deadline);
    }
    switch (result) {
        case 0:
            return true;
        case EOWNERDEAD:
            // The previous owner ended while holding the mutex. What it guarded may be half
            // written, but refusing would lock every process out for good; the new owner has it.
            pthread_mutex_consistent(mutex_);
            QZLOG_WARNING("Mutex %s was left locked by an owner that ended; taking it over", name_.c_str());
            return true;
        // EBUSY comes from the single try and ETIMEDOUT from the deadline; both count as a timeout
        // and are not logged.
        case EBUSY:
        case ETIMEDOUT:
            if (timedOut != nullptr) {
                *timedOut = true;
            }
            return false;
        case ENOTRECOVERABLE:
            LogLockFailure(GetSystemErrorText(result) +
                           " (an owner ended holding it and the next let it go without making it consistent; it "
                           "can never be locked again)");
            return false;
        default:
            LogLockFailure(GetSystemErrorText(result));
            return false;
    }
}

// failureLines_ decides which failures are logged and counts the ones held back, which the next
// logged line notes. Only that decision is taken under failureLinesMutex_; the logging itself runs
// outside the lock.
void SharedMutex::LogLockFailure(const std::string& why) {
    uint64_t heldBack = 0;
    {
        std::lock_guard<std::mutex> lock(failureLinesMutex_);
        if (!failureLines_.Allow(&heldBack)) {
            return;
        }
    }
    QZLOG_ERROR("Failed to acquire mutex %s: %s%s", name_.c_str(), why.c_str(),
                LogRateLimit::HeldBackNote(heldBack).c_str());
}

bool SharedMutex::Lock() { return Lock(kWaitForever, nullptr); }

// The timeout plays no part, since releasing never waits; timedOut always ends up false.
bool SharedMutex::Unlock(uint64_t timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    return Unlock();
}

bool SharedMutex::Unlock() {
    if (mutex_ == nullptr) {
        QZLOG_ERROR("Failed to unlock mutex %s, not open", name_.c_str());
        return false;
    }
    if (!IsWhole("Failed to release")) {
        return false;
    }
    int result = pthread_mutex_unlock(mutex_);
    if (result != 0) {
        QZLOG_ERROR("Failed to release mutex %s: %s", name_.c_str(), GetSystemErrorText(result).c_str());
        return false;
    }
    return true;
}

// Each nested Lock by this thread needs its own unlock; the loop undoes them all, so closing while
// locked leaves no other process waiting.
void SharedMutex::ReleaseAll() {
    if (object_.GetLength() < static_cast<int64_t>(sizeof(pthread_mutex_t))) {
        return;  // cut short: nothing left to release
    }
    // A recursive mutex refuses the unlock once the calling thread owns it no more.
    while (pthread_mutex_unlock(mutex_) == 0) {
    }
}

// Returns false when nothing was open. ReleaseAll must run before munmap, since it works through
// the mapping.
bool SharedMutex::Close() {
    if (mutex_ == nullptr) {
        return false;
    }
    ReleaseAll();
    munmap(mutex_, sizeof(pthread_mutex_t));
    mutex_ = nullptr;
    // When this was the object's last holder, the handle's Close also removes its name.
    object_.Close();
    return true;
}

// Reports the mutex gone only when no other process still holds its object, because Exists joins
// the object and a join on a held object succeeds.
bool SharedMutex::Delete() {
    Close();
    return !Exists();
}
