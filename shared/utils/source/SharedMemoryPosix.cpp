/*
 * Named shared memory on POSIX, backed either by a system shared-memory object or, for FILE type,
 * by a regular file in the configuration folder whose name ends in the page-rounded size. Create
 * makes or joins a block, while Open only joins one; both record the rounded size, and Close
 * resets it. Attach maps the block with mmap, while ReadBytes and WriteBytes go through pread and
 * pwrite on the descriptor. Length checks before mapping and writing cope with a block that
 * another program has cut short. Resize moves a FILE block to a new file, and Delete removes the
 * file of every size under the block's base name.
 */
#include "SharedMemoryPosix.h"

#include <cerrno>
#include <cstdio>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Directories.h"
#include "FileUtils.h"
#include "Log.h"
#include "PathUtils.h"
#include "StringUtils.h"
#include "SystemInfo.h"

namespace {

// Reads errno at the moment of the call. Callers that need errno after logging save it and restore
// it around the log call, as Create does.
std::string ErrorText() { return GetSystemErrorText(errno); }

// True only for a non-empty run of ASCII digits: '4096' is true, while '' and '12a' are false. It
// is used to tell a size suffix apart from a longer block name.
bool IsDecimal(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

// The first factory gives shared ownership and the second sole ownership; both build the POSIX
// implementation.
std::shared_ptr<SharedMemory> MakeSharedMemory(const std::string& name, uint64_t size, SharedMemory::Type type) {
    return std::make_shared<SharedMemoryPosix>(name, size, type);
}

std::unique_ptr<SharedMemory> NewSharedMemory(const std::string& name, uint64_t size, SharedMemory::Type type) {
    return std::make_unique<SharedMemoryPosix>(name, size, type);
}

// DEFAULT is stored as SYSTEM, so IsFileType is false for a default block.
SharedMemoryPosix::SharedMemoryPosix(const std::string& name, uint64_t size, Type type)
    : SharedMemory(name, size, type == Type::DEFAULT ? Type::SYSTEM : type) {
    // An empty name, or one that escapes to nothing, leaves fileBasePath_ empty. GetObjectPath
    // then returns '', and Create and Open fail with 'invalid name'.
    if (IsFileType() && !name.empty()) {
        std::string escaped = SharedObjectHandle::EscapeName(name);
        if (!escaped.empty()) {
            fileBasePath_ = GetConfigDirectory() + escaped;
        }
    }
}

SharedMemoryPosix::~SharedMemoryPosix() { Close(); }

// FILE paths end in the rounded size: base path P with 4096 gives P_4096, so each size has its own
// file. System object paths ignore the size.
std::string SharedMemoryPosix::GetObjectPath(uint64_t roundedSize) const {
    if (IsFileType()) {
        return fileBasePath_.empty() ? "" : fileBasePath_ + "_" + std::to_string(roundedSize);
    }
    return name_.empty() ? "" : SharedObjectHandle::ObjectPath('s', name_);
}

// Returns an empty string when the object holds at least `needed` bytes. Otherwise it returns the
// reason: the errno text when the length cannot be read, or a count such as 'it holds 0 bytes,
// fewer than the 4096 asked for'.
std::string SharedMemoryPosix::LengthProblem(uint64_t needed) const {
    int64_t length = handle_.GetLength();
    if (length < 0) {
        return ErrorText();
    }
    if (static_cast<uint64_t>(length) < needed) {
        // Touching a mapped page past the end of the object would kill the process (SIGBUS).
        return "it holds " + std::to_string(length) + " bytes, fewer than the " + std::to_string(needed) +
               " asked for";
    }
    return "";
}

// A failed check logs `what` with the reason and closes the handle, so the block is left closed.
bool SharedMemoryPosix::CheckLength(uint64_t needed, const char* what) {
    std::string problem = LengthProblem(needed);
    if (problem.empty()) {
        return true;
    }
    QZLOG_ERROR("%s shared memory '%s' (%s)", what, LogSafeText(name_).c_str(), problem.c_str());
    handle_.Close();
    return false;
}

// WriteBytes calls this to give a shrunken object back its full length. It logs and returns false
// when SetReservedLength refuses.
bool SharedMemoryPosix::ReserveLength(uint64_t rounded) {
    if (SharedObjectHandle::SetReservedLength(handle_.Get(), rounded)) {
        return true;
    }
    QZLOG_ERROR("Failed to allocate %llu bytes for shared memory file at path %s (%s)",
                static_cast<unsigned long long>(rounded),
                LogSafeText(IsFileType() ? fileBasePath_ : GetObjectPath(rounded)).c_str(), ErrorText().c_str());
    return false;
}

// Looks only at the path for the current page-rounded size, so a FILE block that exists at another
// size reports false. For files, lstat with S_ISREG makes a symlink or a directory at the path
// count as absent.
bool SharedMemoryPosix::Exists() {
    if (name_.empty()) {
        QZLOG_ERROR("can't test existence of unnamed shared memory");
        return false;
    }
    std::string path = GetObjectPath(RoundUpToPageSize(size_));
    if (path.empty()) {
        return false;
    }
    if (IsFileType()) {
        struct stat status = {};
        return lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
    }
    return SharedObjectHandle::ObjectExists(path);
}

bool SharedMemoryPosix::Create() {
    // Calling this on an open block logs but reports success, keeping the existing handle.
    if (IsOpen()) {
        QZLOG_ERROR("shared memory '%s' already open", LogSafeText(name_).c_str());
        return true;
    }
    uint64_t rounded = RoundUpToPageSize(size_);
    std::string path = GetObjectPath(rounded);
    if (path.empty()) {
        QZLOG_ERROR("Couldn't create shared memory '%s' (%s)", LogSafeText(name_).c_str(), "invalid name");
        return false;
    }
    if (IsFileType()) {
        bool created = false;
        // With create set, the file is either made or joined, and `created` says which. That
        // decides below whether a failure unlinks the file and whether the file gets marked.
        if (!handle_.OpenFile(path, true, &created)) {
            // errno is saved before logging and restored afterwards, because callers read it after
            // a false return; the same pattern recurs below.
            int error = errno;
            QZLOG_ERROR("Failed to create file for shared memory at path %s", LogSafeText(fileBasePath_).c_str());
            errno = error;
            return false;
        }
        // This runs for a joined file too, giving back the full rounded length to a file that was
        // left short.
        if (!SharedObjectHandle::SetReservedLength(handle_.Get(), rounded)) {
            int error = errno;
            QZLOG_ERROR("Failed to allocate %llu bytes for shared memory file at path %s (%s)",
                        static_cast<unsigned long long>(rounded), LogSafeText(fileBasePath_).c_str(), ErrorText().c_str());
            // A refused block leaves nothing behind; a file it joined is someone else's.
            if (created) {
                unlink(path.c_str());
            }
            handle_.Close();
            errno = error;
            return false;
        }
        // Only a file that this call made receives the mark that RemoveAbandonedFiles later reads
        // back.
        if (created) {
            MarkFile(handle_.Get());
        }
    } else {
        bool joined = false;
        if (!handle_.CreateObject(path, rounded, nullptr, &joined)) {
            int error = errno;
            QZLOG_ERROR("Couldn't create shared memory '%s' (%s)", LogSafeText(name_).c_str(), ErrorText().c_str());
            errno = error;
            return false;
        }
        // Only a joined system object has its length checked against size_. A short one fails
        // here, already closed by CheckLength.
        if (joined && !CheckLength(size_, "Couldn't create")) {
            return false;
        }
    }
    // The rounded size is recorded only after every step has succeeded.
    roundedSize_ = rounded;
    return true;
}

bool SharedMemoryPosix::Open() {
    if (IsOpen()) {
        QZLOG_ERROR("shared memory '%s' already open", LogSafeText(name_).c_str());
        return true;
    }
    uint64_t rounded = RoundUpToPageSize(size_);
    std::string path = GetObjectPath(rounded);
    if (path.empty()) {
        QZLOG_ERROR("Failed to open shared memory '%s' (%s)\n", LogSafeText(name_).c_str(), "invalid name");
        return false;
    }
    // Opening never creates: a block that is not there is an error for whoever expected it.
    bool opened = IsFileType() ? handle_.OpenFile(path, false) : handle_.OpenObject(path);
    if (!opened) {
        QZLOG_ERROR("Failed to open shared memory '%s' (%s)\n", LogSafeText(name_).c_str(), ErrorText().c_str());
        return false;
    }
    // The rounded size is set before the length check; if the check fails it is reset to zero, and
    // the handle is already closed by then.
    roundedSize_ = rounded;
    if (!CheckLength(MappedLength(), "Failed to open")) {
        roundedSize_ = 0;
        return false;
    }
    return true;
}

bool SharedMemoryPosix::Resize(uint64_t newSize) {
    if (!IsOpen()) {
        QZLOG_ERROR("Couldn't resize shared memory because it doesn't exist");
        return false;
    }
    if (IsAttached()) {
        QZLOG_ERROR("Couldn't resize shared memory because it was already attached");
        return false;
    }
    uint64_t rounded = RoundUpToPageSize(newSize);
    if (!IsFileType()) {
        // A system object accepts only a size with the same page count; with 4096-byte pages, 4000
        // to 4096 works. Only size_ changes in that case.
        if (rounded == roundedSize_) {
            size_ = newSize;
            return true;
        }
        // Other holders have mapped the object at its size; only FILE blocks, whose size is part
        // of their file name, can move to another page count.
        QZLOG_ERROR("Couldn't resize shared memory '%s': only FILE-type memory can change its page count",
                    LogSafeText(name_).c_str());
        return false;
    }
    // For FILE blocks, only an identical byte size returns early.
    if (newSize == size_) {
        return true;
    }
    // Another size is a new file, even of the same page count: it reads as zeros rather than as
    // bytes written at an earlier size, and whoever still has the old one open can tell that it
    // was replaced. The old size keeps working until the new one is ready.
    std::function<bool(int)> mark;
    // The new file is marked only when a mark is configured; otherwise an empty function is
    // passed.
    if (!fileMark_.empty()) {
        mark = [this](int fd) {
            MarkFile(fd);
            return true;
        };
    }
    // size_ and roundedSize_ change only after ReplaceFile succeeds, so a failure leaves the old
    // file and the old sizes in use.
    if (!handle_.ReplaceFile(GetObjectPath(rounded), rounded, mark)) {
        int error = errno;
        QZLOG_ERROR("Failed to allocate %llu bytes for shared memory file at path %s (%s)",
                    static_cast<unsigned long long>(rounded), LogSafeText(fileBasePath_).c_str(), ErrorText().c_str());
        errno = error;
        return false;
    }
    size_ = newSize;
    roundedSize_ = rounded;
    return true;
}

bool SharedMemoryPosix::HasName() const { return handle_.HasName(); }

// An empty fileMark_ means marking is off, and that counts as success. A failed SetMark is logged
// only at verbose level.
bool SharedMemoryPosix::MarkFile(int fd) const {
    if (fileMark_.empty() || SharedObjectHandle::SetMark(fd, fileMark_, name_)) {
        return true;
    }
    QZLOG_VERBOSE("Can't mark the file of shared memory '%s' (%s): left over, it stays until a block of its name "
                  "is made again",
                  LogSafeText(name_).c_str(), ErrorText().c_str());
    return false;
}

// Returns what SharedObjectHandle::RemoveAbandonedFiles returns, or 0 when the program has no
// folder of its own.
int SharedMemoryPosix::RemoveAbandonedFiles(const std::string& key) {
    const std::string directory = GetOwnConfigDirectory();
    if (directory.empty()) {
        // A folder the configuration fell back to (the home, ~/.config) is shared with every other
        // program: nothing there is this program's to remove.
        QZLOG_VERBOSE("Not looking for left-over shared memory files outside the program's own folder");
        return 0;
    }
    // The page size is found by rounding a single byte up.
    const uint64_t page = RoundUpToPageSize(1);
    // <escaped name>_<rounded size>, where the name is the one in the file's own mark.
    auto belongs = [&key, page](const std::string& fileName, int fd) {
        // For example, 'abc_8192' with 4096-byte pages splits at the last '_' into 'abc' and
        // '8192'. Because 8192 is a nonzero page multiple, the mark is read, and its name must
        // escape back to exactly 'abc'.
        size_t sizeMark = fileName.rfind('_');
        if (sizeMark == std::string::npos || !IsDecimal(fileName.substr(sizeMark + 1))) {
            return false;
        }
        const std::string size = fileName.substr(sizeMark + 1);
        // Longer than 19 digits is refused before stoull sees it, since 19 digits always fit in 64
        // bits. Zero and non-multiples of the page cannot be a rounded size.
        if (size.size() > 19 || std::stoull(size) == 0 || std::stoull(size) % page != 0) {
            return false;
        }
        // The name comes from the mark stored under `key`. An empty result never matches.
        const std::string name = SharedObjectHandle::ReadMark(fd, key);
        return !name.empty() && SharedObjectHandle::EscapeName(name) + "_" + size == fileName;
    };
    return SharedObjectHandle::RemoveAbandonedFiles(directory, belongs);
}

// The mapping is removed first. The method returns false when the block was not open, even if a
// mapping was just removed.
bool SharedMemoryPosix::Close() {
    Detach();
    if (!IsOpen()) {
        return false;
    }
    handle_.Close();
    roundedSize_ = 0;
    return true;
}

// Returns the mapped address, or nullptr when the block is closed, no access is asked for, the
// object is too short, or mmap fails.
void* SharedMemoryPosix::Attach(Access access) {
    if (!IsOpen()) {
        return nullptr;
    }
    if (access == Access::None) {
        QZLOG_ERROR("Passing Access==None to SharedMemory::Attach, returning nullptr");
        return nullptr;
    }
    // Another program may have cut the object short since it was opened; pages past its end
    // would fault whoever touches them.
    std::string problem = LengthProblem(MappedLength());
    if (!problem.empty()) {
        Detach();
        QZLOG_ERROR("Couldn't map shared memory of size %llu '%s' (%s)", static_cast<unsigned long long>(size_),
                    LogSafeText(name_).c_str(), problem.c_str());
        return nullptr;
    }
    // The same access reuses the current mapping. A different access unmaps and maps again, which
    // invalidates the address returned earlier.
    if (IsAttached()) {
        if (attachedAccess_ == access) {
            return attachedAddress_;
        }
        Detach();
    }
    // Any access other than Read maps the block read-write.
    int protection = access == Access::Read ? PROT_READ : PROT_READ | PROT_WRITE;
    void* address = mmap(nullptr, MappedLength(), protection, MAP_SHARED, handle_.Get(), 0);
    if (address == MAP_FAILED) {
        QZLOG_ERROR("Couldn't map shared memory of size %llu '%s' (%s)", static_cast<unsigned long long>(size_),
                    LogSafeText(name_).c_str(), ErrorText().c_str());
        return nullptr;
    }
    attachedAddress_ = address;
    attachedAccess_ = access;
    return address;
}

bool SharedMemoryPosix::Detach() {
    if (!IsAttached()) {
        return false;
    }
    // The length unmapped is MappedLength, taken at the time of the call.
    munmap(attachedAddress_, MappedLength());
    attachedAddress_ = nullptr;
    attachedAccess_ = Access::None;
    return true;
}

// Retries on EINTR until `length` bytes are read. A zero return means the object has ended: the
// call still returns true, with *count below length.
bool SharedMemoryPosix::ReadBytes(uint64_t offset, void* data, size_t length, size_t* count) {
    *count = 0;
    if (!IsOpen()) {
        return false;
    }
    while (*count < length) {
        ssize_t got = pread(handle_.Get(), static_cast<char*>(data) + *count, length - *count,
                            static_cast<off_t>(offset + *count));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            QZLOG_ERROR("Couldn't read shared memory '%s' (%s)", LogSafeText(name_).c_str(), ErrorText().c_str());
            return false;
        }
        if (got == 0) {
            break;  // the object ends here
        }
        *count += static_cast<size_t>(got);
    }
    return true;
}

bool SharedMemoryPosix::WriteBytes(uint64_t offset, const void* data, size_t length) {
    if (!IsOpen()) {
        return false;
    }
    // An object cut short gets back its whole length, reserved, before it is written again.
    int64_t current = handle_.GetLength();
    // The length is restored only when it can be read and is below roundedSize_. An unreadable
    // length does not stop the write.
    if (current >= 0 && static_cast<uint64_t>(current) < roundedSize_ && !ReserveLength(roundedSize_)) {
        return false;
    }
    size_t done = 0;
    while (done < length) {
        ssize_t put = pwrite(handle_.Get(), static_cast<const char*>(data) + done, length - done,
                             static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // A zero-byte write is treated as an error as well, so the loop cannot spin without
        // progress.
        if (put <= 0) {
            QZLOG_ERROR("Couldn't write shared memory '%s' (%s)", LogSafeText(name_).c_str(), ErrorText().c_str());
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

// System objects are removed by name, and their path ignores the size, so 0 is passed. For FILE
// blocks, a block with no base path has nothing to delete.
bool SharedMemoryPosix::Delete() {
    Close();
    if (!IsFileType()) {
        std::string path = GetObjectPath(0);
        if (!path.empty() && !SharedObjectHandle::RemoveObject(path)) {
            QZLOG_WARNING("Failed to delete shared memory %s (%s)", LogSafeText(path).c_str(), ErrorText().c_str());
            return false;
        }
        return true;
    }
    return fileBasePath_.empty() || DeleteFiles();
}

bool SharedMemoryPosix::DeleteFiles() {
    QZLOG_VERBOSE("Deleting shared memory files with base %s", LogSafeText(fileBasePath_).c_str());
    // Every size the block had left its own file; a name that goes on with anything but the
    // digits of a size belongs to another block.
    std::string prefix = GetBaseName(fileBasePath_) + "_";
    std::string directory = GetDirectoryName(fileBasePath_);
    bool result = true;
    bool foreign = false;
    for (const std::string& entry : ListDirectory(directory)) {
        if (!StartsWith(entry, prefix)) {
            continue;
        }
        QZLOG_VERBOSE("Checking %s", LogSafeText(entry).c_str());
        // After the prefix 'name_', only digits may follow: 'name_4096' matches, while
        // 'name_old_4096' is skipped.
        if (!IsDecimal(entry.substr(prefix.size()))) {
            continue;
        }
        std::string path = directory + entry;
        struct stat status = {};
        // If lstat fails, the file is not skipped; the unlink below is still tried.
        if (lstat(path.c_str(), &status) == 0 && status.st_uid != geteuid()) {
            // Two users sharing a home meet in one folder: another user's file is theirs, live or not.
            QZLOG_WARNING("Not deleting shared memory file %s: it belongs to user %u", LogSafeText(path).c_str(),
                          static_cast<unsigned>(status.st_uid));
            foreign = true;
            result = false;
            continue;
        }
        // ENOENT counts as done, since the file is already gone.
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            QZLOG_WARNING("Failed to delete shared memory file %s (%s)", LogSafeText(path).c_str(),
                          ErrorText().c_str());
            result = false;
        }
    }
    // When any file was skipped as another user's, errno is left as EACCES, whatever other unlink
    // failures happened.
    if (foreign) {
        errno = EACCES;
    }
    return result;
}
