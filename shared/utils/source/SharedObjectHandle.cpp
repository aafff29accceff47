#include "SharedObjectHandle.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "Log.h"

namespace {

const char* const kObjectDirectory = "/dev/shm/";

// Escaped names longer than this are cut and ended with a hash, which keeps every object and
// backing file name (with its prefix or size suffix) within the file system's name limit.
const size_t kMaxEscapedLength = 200;
const size_t kHashLength = 16;

// Takes a lock on the whole object through the open file description, so that each handle
// (not each process) counts as one holder and a dead process's locks go with it.
int LockWhole(int fd, short type, bool wait) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    int result;
    do {
        result = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Whether `path` still names the object open on `fd` (nobody removed or replaced it meanwhile).
bool IsStillNamed(int fd, const std::string& path) {
    struct stat open = {};
    struct stat named = {};
    return fstat(fd, &open) == 0 && lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

bool IsOwnRegularFile(int fd) {
    struct stat status = {};
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid();
}

void CloseKeepingErrno(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
}

// The start of every object path of `kind`: "<directory>qztsy-<uid>-<kind>-".
std::string KindPrefix(char kind) {
    return std::string(kObjectDirectory) + "qztsy-" + std::to_string(geteuid()) + "-" + kind + "-";
}

// The process building an object under the private name `entry` (a name ending in
// ".~<pid>-<counter>"), or 0 when `entry` is not such a name.
pid_t CreatorOfPrivateName(const std::string& entry) {
    size_t mark = entry.rfind(".~");
    if (mark == std::string::npos) {
        return 0;
    }
    size_t dash = entry.find('-', mark + 2);
    if (dash == std::string::npos || dash == mark + 2 || dash + 1 == entry.size()) {
        return 0;
    }
    for (size_t i = mark + 2; i < entry.size(); ++i) {
        if (i != dash && (entry[i] < '0' || entry[i] > '9')) {
            return 0;
        }
    }
    long pid = std::strtol(entry.c_str() + mark + 2, nullptr, 10);
    return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

bool IsProcessAlive(pid_t pid) {
    return kill(pid, 0) == 0 || errno == EPERM;
}

// Removes the name `path` (a private name of a creator that died when `creator` is not 0) when it
// is this user's, `accepts` (when given) takes the file open on it, and nobody holds it: the same
// test as a join makes.
bool RemoveWhenUnheld(const std::string& path, pid_t creator, const std::function<bool(int fd)>& accepts) {
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    // A private name was never put in place, so never held: only its creator's death tells it is
    // left over.
    bool unheld = creator != 0 ? !IsProcessAlive(creator) : LockWhole(fd, F_WRLCK, false) == 0;
    bool removed = IsOwnRegularFile(fd) && (!accepts || accepts(fd)) && unheld && IsStillNamed(fd, path) &&
                   unlink(path.c_str()) == 0;
    close(fd);
    return removed;
}

// A name next to `path` that only this process uses, for an object or file it builds before
// putting it in place; RemoveAbandoned* removes it once its creator died.
std::string PrivateName(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    return path + ".~" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// Makes the file `temporary` afresh, mode 0600.
int CreatePrivateFile(const std::string& temporary) {
    int fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Left by an earlier process that had this id and died half way: the name is ours now.
        unlink(temporary.c_str());
        fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd >= 0 && fchmod(fd, 0600) != 0) {
        CloseKeepingErrno(fd);
        unlink(temporary.c_str());
        return -1;
    }
    return fd;
}

// Removes, among the entries of `directory` (ending with '/') whose names start with `prefix` and
// that `belongs` accepts, those nobody holds and the private names of creators that died.
int RemoveAbandonedEntries(const std::string& directory, const std::string& prefix,
                           const std::function<bool(const std::string& name, int fd)>& belongs) {
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) {
        return 0;
    }
    int removed = 0;
    while (struct dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const pid_t creator = CreatorOfPrivateName(name);
        const std::string placed = creator != 0 ? name.substr(0, name.rfind(".~")) : name;
        std::function<bool(int)> accepts;
        if (belongs) {
            accepts = [&belongs, &placed](int fd) { return belongs(placed, fd); };
        }
        if (RemoveWhenUnheld(directory + name, creator, accepts)) {
            ++removed;
        }
    }
    closedir(listing);
    if (removed > 0) {
        QZLOG_VERBOSE("Removed %d shared objects left behind by processes that ended", removed);
    }
    return removed;
}

uint64_t HashName(const std::string& name) {
    uint64_t hash = 14695981039346656037ull;  // 64-bit FNV-1a
    for (unsigned char c : name) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

}  // namespace

SharedObjectHandle::~SharedObjectHandle() { Close(); }

std::string SharedObjectHandle::EscapeName(const std::string& name) {
    const char* reason = nullptr;
    if (name.empty()) {
        reason = "empty";
    } else if (name == "..") {
        reason = "parent directory";
    } else if (name.find('\0') != std::string::npos) {
        reason = "holds a NUL byte";
    }
    if (reason != nullptr) {
        QZLOG_ERROR("Refusing shared object name '%s' (%s)", name.c_str(), reason);
        return "";
    }
    static const char hex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(name.size());
    for (unsigned char c : name) {
        bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
        if (safe) {
            escaped += static_cast<char>(c);
        } else {
            escaped += '%';
            escaped += hex[c >> 4];
            escaped += hex[c & 0xF];
        }
    }
    if (escaped.size() <= kMaxEscapedLength) {
        return escaped;
    }
    // '~' never appears in an escaped name, so a cut name cannot equal an uncut one.
    size_t keep = kMaxEscapedLength - kHashLength - 1;
    while (keep > 0 && (escaped[keep - 1] == '%' || (keep > 1 && escaped[keep - 2] == '%'))) {
        --keep;
    }
    char tail[kHashLength + 2];
    snprintf(tail, sizeof(tail), "~%016llx", static_cast<unsigned long long>(HashName(name)));
    return escaped.substr(0, keep) + tail;
}

const char* SharedObjectHandle::ObjectDirectory() { return kObjectDirectory; }

std::string SharedObjectHandle::ObjectPath(char kind, const std::string& name) {
    std::string escaped = EscapeName(name);
    if (escaped.empty()) {
        return "";
    }
    return std::string(kObjectDirectory) + "qztsy-" + std::to_string(geteuid()) + "-" + kind + "-" + escaped;
}

bool SharedObjectHandle::Join() {
    // A few rounds are enough unless other processes keep replacing the object under us.
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        if (!IsOwnRegularFile(fd)) {
            close(fd);
            errno = EACCES;
            return false;
        }
        if (LockWhole(fd, F_RDLCK, true) != 0) {
            CloseKeepingErrno(fd);
            return false;
        }
        if (!IsStillNamed(fd, path_)) {
            close(fd);
            continue;
        }
        if (LockWhole(fd, F_WRLCK, false) == 0) {
            // Nobody else holds it: every process that used it has let go or died, so the object
            // is gone, and its name is only left over.
            if (IsStillNamed(fd, path_)) {
                unlink(path_.c_str());
            }
            close(fd);
            errno = ENOENT;
            return false;
        }
        fd_ = fd;
        holder_ = true;
        return true;
    }
    errno = EAGAIN;
    return false;
}

int SharedObjectHandle::RemoveAbandonedObjects(char kind) {
    const std::string prefix = KindPrefix(kind);
    return RemoveAbandonedEntries(kObjectDirectory, prefix.substr(std::strlen(kObjectDirectory)), nullptr);
}

int SharedObjectHandle::RemoveAbandonedFiles(const std::string& directory,
                                             const std::function<bool(const std::string& fileName, int fd)>& belongs) {
    return RemoveAbandonedEntries(directory, "", belongs);
}

bool SharedObjectHandle::SetMark(int fd, const std::string& key, const std::string& value) {
    return fsetxattr(fd, key.c_str(), value.data(), value.size(), 0) == 0;
}

std::string SharedObjectHandle::ReadMark(int fd, const std::string& key) {
    // Marks are short: a name of at most a few hundred bytes.
    char value[1024];
    ssize_t length = fgetxattr(fd, key.c_str(), value, sizeof value);
    return length > 0 ? std::string(value, static_cast<size_t>(length)) : "";
}

void SharedObjectHandle::SweepKindOf(const std::string& path) {
    // A sweep opens every object of the kind, so a busy process sweeps at most once a second.
    static const char kKinds[] = {'m', 's'};
    static std::mutex mutex;
    static std::chrono::steady_clock::time_point lastSweep[sizeof kKinds];
    static bool swept[sizeof kKinds] = {};
    for (size_t i = 0; i < sizeof kKinds; ++i) {
        const std::string prefix = KindPrefix(kKinds[i]);
        if (path.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (swept[i] && now - lastSweep[i] < std::chrono::seconds(1)) {
                return;
            }
            swept[i] = true;
            lastSweep[i] = now;
        }
        int saved = errno;
        RemoveAbandonedObjects(kKinds[i]);
        errno = saved;
        return;
    }
}

bool SharedObjectHandle::CreateObject(const std::string& path, uint64_t size,
                                      const std::function<bool(int fd)>& init, bool* joined) {
    Close();
    path_ = path;
    SweepKindOf(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (Join()) {
            if (joined != nullptr) {
                *joined = true;
            }
            return true;
        }
        if (errno != ENOENT) {
            return false;
        }
        // Build the object under a private name and link it into place complete and held, so no
        // process ever sees it half made or without a holder.
        std::string temporary = PrivateName(path);
        int fd = CreatePrivateFile(temporary);
        if (fd < 0) {
            return false;
        }
        errno = 0;
        bool ready = SetReservedLength(fd, size) && (!init || init(fd)) && LockWhole(fd, F_RDLCK, true) == 0;
        int error = ready ? 0 : (errno != 0 ? errno : EIO);
        if (ready && link(temporary.c_str(), path.c_str()) != 0) {
            error = errno;
        }
        unlink(temporary.c_str());
        if (ready && error == 0) {
            fd_ = fd;
            holder_ = true;
            if (joined != nullptr) {
                *joined = false;
            }
            return true;
        }
        close(fd);
        if (!ready || error != EEXIST) {
            errno = error;
            return false;
        }
        // Another process linked its object first: join that one.
    }
    errno = EAGAIN;
    return false;
}

bool SharedObjectHandle::SetReservedLength(int fd, uint64_t length) {
    if (length > 0) {
        int error = posix_fallocate(fd, 0, static_cast<off_t>(length));
        if (error != 0) {
            errno = error;
            return false;
        }
    }
    // Reserving never shortens; a longer file is cut to the length asked for.
    return ftruncate(fd, static_cast<off_t>(length)) == 0;
}

bool SharedObjectHandle::OpenObject(const std::string& path) {
    Close();
    path_ = path;
    SweepKindOf(path);
    return Join();
}

bool SharedObjectHandle::ObjectExists(const std::string& path) {
    SharedObjectHandle probe;
    return probe.OpenObject(path);
}

bool SharedObjectHandle::RemoveObject(const std::string& path) {
    struct stat status = {};
    if (lstat(path.c_str(), &status) != 0) {
        return errno == ENOENT;
    }
    if (status.st_uid != geteuid()) {
        errno = EACCES;
        return false;
    }
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool SharedObjectHandle::OpenFile(const std::string& path, bool create, bool* created) {
    Close();
    path_ = path;
    // A few rounds are enough unless other processes keep removing the file under us.
    for (int attempt = 0; attempt < 100; ++attempt) {
        bool made = false;
        int fd = -1;
        if (create) {
            fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0 && fchmod(fd, 0600) != 0) {
                CloseKeepingErrno(fd);
                unlink(path.c_str());
                return false;
            }
            made = fd >= 0;
        }
        if (fd < 0 && (!create || errno == EEXIST)) {
            fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            return false;
        }
        if (!IsOwnRegularFile(fd)) {
            // Another user's file (two users sharing a home): theirs to use, never ours to change.
            close(fd);
            errno = EACCES;
            return false;
        }
        if (LockWhole(fd, F_RDLCK, true) != 0) {
            CloseKeepingErrno(fd);
            if (made) {
                unlink(path.c_str());
            }
            return false;
        }
        if (!IsStillNamed(fd, path)) {
            // Removed as left over between our open and our hold on it.
            close(fd);
            continue;
        }
        fd_ = fd;
        holder_ = false;
        if (created != nullptr) {
            *created = made;
        }
        return true;
    }
    errno = EAGAIN;
    return false;
}

bool SharedObjectHandle::ReplaceFile(const std::string& path, uint64_t length,
                                     const std::function<bool(int fd)>& init) {
    struct stat existing = {};
    if (lstat(path.c_str(), &existing) == 0 && existing.st_uid != geteuid()) {
        // Putting ours in its place would take another user's file away from them.
        errno = EACCES;
        return false;
    }
    std::string temporary = PrivateName(path);
    int fd = CreatePrivateFile(temporary);
    if (fd < 0) {
        return false;
    }
    int error = 0;
    if (ftruncate(fd, static_cast<off_t>(length)) != 0) {
        error = errno;
    } else if ((error = posix_fallocate(fd, 0, static_cast<off_t>(length))) == 0) {
        errno = 0;
        if (init && !init(fd)) {
            error = errno != 0 ? errno : EIO;
        } else if (LockWhole(fd, F_RDLCK, true) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
            // Held before it gets its name, so that it never looks abandoned.
            error = errno;
        }
    }
    if (error != 0) {
        unlink(temporary.c_str());
        close(fd);
        errno = error;
        return false;
    }
    if (fd_ >= 0) {
        if (path_ != path && IsStillNamed(fd_, path_)) {
            unlink(path_.c_str());
        }
        // Whoever still maps the old file reads zeros from now on instead of holding its space.
        struct stat status = {};
        if (fstat(fd_, &status) == 0 && status.st_size > 0) {
            fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, status.st_size);
        }
        close(fd_);
    }
    fd_ = fd;
    path_ = path;
    holder_ = false;
    return true;
}

bool SharedObjectHandle::HasName() const {
    struct stat status = {};
    return fd_ >= 0 && fstat(fd_, &status) == 0 && status.st_nlink > 0;
}

void SharedObjectHandle::Close() {
    if (fd_ < 0) {
        return;
    }
    int saved = errno;
    // Letting go last removes the name, as the object ends with its last holder.
    if (holder_ && LockWhole(fd_, F_WRLCK, false) == 0 && IsStillNamed(fd_, path_)) {
        unlink(path_.c_str());
    }
    close(fd_);
    fd_ = -1;
    holder_ = false;
    errno = saved;
}

int64_t SharedObjectHandle::GetLength() const {
    struct stat status = {};
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    if (fstat(fd_, &status) != 0) {
        return -1;
    }
    return static_cast<int64_t>(status.st_size);
}
