/*
 * Makes sure the space behind an open POSIX shared memory object is really allocated, so that
 * later writes through its mapping cannot fail for lack of space. Before reserving, it reopens the
 * backing file and checks that it is a regular file owned by the effective user. Failures are
 * logged and also reported through errno.
 */
#include "SharedMemoryReservation.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Log.h"
#include "SharedMemoryPosix.h"
#include "StringUtils.h"
#include "SystemInfo.h"
#include "UniqueFd.h"

bool ReserveSharedMemory(SharedMemory& memory) {
    auto* posix = dynamic_cast<SharedMemoryPosix*>(&memory);
    if (posix == nullptr || !posix->IsOpen() || memory.GetRoundedSize() == 0) {
        QZLOG_ERROR("Can't reserve shared memory '%s': it is not open", LogSafeText(memory.GetName()).c_str());
        return false;
    }
    std::string path = posix->GetObjectPath(memory.GetRoundedSize());
    UniqueFd fd(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat status = {};
    if (!fd.IsValid() || fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
        QZLOG_ERROR("Can't reserve shared memory '%s' at %s", LogSafeText(memory.GetName()).c_str(),
                    LogSafeText(path).c_str());
        // One EACCES covers every check above, including a failed open, so the caller sees the
        // same errno for a missing file and for a foreign one.
        errno = EACCES;
        return false;
    }
    int error = posix_fallocate(fd.Get(), 0, static_cast<off_t>(memory.GetRoundedSize()));
    if (error != 0) {
        QZLOG_ERROR("Can't reserve %llu bytes for shared memory '%s' (%s)",
                    static_cast<unsigned long long>(memory.GetRoundedSize()), LogSafeText(memory.GetName()).c_str(),
                    GetSystemErrorText(error).c_str());
        errno = error;
        return false;
    }
    return true;
}
