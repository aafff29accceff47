// A small private file system that tests fill up, to show what a full disk or a full /dev/shm
// does to the programs. Mounting needs the right to mount (root in the test machine's container);
// where it is missing, IsMounted() is false and SkipReason() says why, for GTEST_SKIP.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "TestSupport.h"

namespace testsupport {

// Fills the file system holding `directory` with one file of zeros until it has no room left.
// False when the filler could not be made.
inline bool FillFileSystem(const std::string& directory) {
    int fd = open((directory + "/.filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    std::vector<char> zeros(65536, 0);
    size_t chunk = zeros.size();
    // Smaller and smaller writes take up the last partial blocks too.
    while (chunk > 0) {
        ssize_t written = write(fd, zeros.data(), chunk);
        if (written < 0) {
            if (errno != ENOSPC) {
                close(fd);
                return false;
            }
            chunk /= 2;
        }
    }
    close(fd);
    return true;
}

class SmallFileSystem {
public:
    // Where its room is: in memory (a tmpfs, rounded up to whole pages by the kernel), or on a disk
    // image of its own (ext4 through a loop device), as a user's home is.
    enum class Kind { kMemory, kDisk };

    // A file system of `bytes`; a memory one holds at most `inodes` files and folders when that
    // is not 0. A memory one of 0 bytes has no bound, and reports no size (as ramfs does).
    explicit SmallFileSystem(size_t bytes, Kind kind = Kind::kMemory, size_t inodes = 0) {
        if (kind == Kind::kMemory) {
            std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
            if (inodes != 0) {
                options += ",nr_inodes=" + std::to_string(inodes);
            }
            if (mount("tmpfs", directory_.Path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
                mounted_ = true;
            } else {
                reason_ = std::string("cannot mount a private file system here (") + std::strerror(errno) + ")";
            }
            return;
        }
        const std::string image = image_ / "image";
        const std::string command = "truncate -s " + std::to_string(bytes) + " '" + image + "' && mkfs.ext4 -q -F '" +
                                    image + "' >/dev/null 2>&1 && mount -o loop,nosuid,nodev '" + image + "' '" +
                                    directory_.Path() + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) == 0) {
            mounted_ = true;
        } else {
            reason_ = "cannot make and mount a private disk image here (mkfs.ext4 or a loop mount failed)";
        }
    }
    ~SmallFileSystem() {
        if (mounted_) {
            umount2(directory_.Path().c_str(), MNT_DETACH);
        }
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool IsMounted() const { return mounted_; }
    const std::string& SkipReason() const { return reason_; }
    const std::string& Path() const { return directory_.Path(); }
    std::string operator/(const std::string& name) const { return directory_ / name; }

    // Takes up every free byte.
    bool Fill() { return FillFileSystem(directory_.Path()); }
    // Takes up every free inode with empty files; false when the file system never ran out.
    bool FillInodes() {
        for (int i = 0; i < 1000000; ++i) {
            int fd = open((directory_ / (".inode-" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) {
                return errno == ENOSPC;
            }
            close(fd);
        }
        return false;
    }
    // Gives the room taken by Fill back.
    void Free() { unlink((directory_ / ".filler").c_str()); }
    // The bytes its files take.
    uint64_t UsedBytes() const {
        struct statvfs status = {};
        if (statvfs(directory_.Path().c_str(), &status) != 0) {
            return 0;
        }
        return static_cast<uint64_t>(status.f_blocks - status.f_bfree) * status.f_frsize;
    }

private:
    // Made before the mount point and so removed after it: the image of a disk kind.
    TempDir image_;
    TempDir directory_;
    bool mounted_ = false;
    std::string reason_;
};

// Words that run the command line after them in a mount namespace of its own, in which /dev/shm is
// a memory file system of `bytes` (filled up when `fill`), ending in an exec of it so that the
// program keeps the launcher's process: a launcher for ServerProcess and TestServer. Processes
// outside never see that /dev/shm (the program's own through /proc/<pid>/root/dev/shm).
inline std::vector<std::string> PrivateSharedMemoryLauncher(size_t bytes, bool fill) {
    std::string script = "mount -t tmpfs -o size=" + std::to_string(bytes) + " tmpfs /dev/shm && { ";
    if (fill) {
        script += "cat /dev/zero > /dev/shm/.filler 2>/dev/null; ";
    }
    script += "exec \"$0\" \"$@\"; }";
    return {"unshare", "-m", "sh", "-c", script};
}

// Empty when PrivateSharedMemoryLauncher works here, else why not (for GTEST_SKIP).
inline std::string CheckPrivateSharedMemoryLauncher() {
    std::string command;
    for (const std::string& word : PrivateSharedMemoryLauncher(1 << 20, false)) {
        command += "'" + word + "' ";
    }
    command += "true >/dev/null 2>&1";
    return std::system(command.c_str()) == 0 ? "" : "cannot mount a private /dev/shm here (no right to mount?)";
}

// For a forked child only: gives the calling process a mount namespace of its own in which
// /dev/shm is a small memory file system of `bytes`, filled up. Processes outside never see it.
// Returns an empty text on success, else why it could not.
inline std::string EnterFullSharedMemoryDirectory(size_t bytes) {
    if (unshare(CLONE_NEWNS) != 0) {
        return std::string("cannot make a mount namespace (") + std::strerror(errno) + ")";
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("cannot make mounts private (") + std::strerror(errno) + ")";
    }
    std::string options = "size=" + std::to_string(bytes) + ",mode=1777";
    if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        return std::string("cannot mount a private /dev/shm (") + std::strerror(errno) + ")";
    }
    if (!FillFileSystem("/dev/shm")) {
        return "cannot fill the private /dev/shm";
    }
    return "";
}

}  // namespace testsupport
