// A handle on one per-user object that processes share by name: a named object under /dev/shm
// (named mutexes, SYSTEM-type shared memory) or a plain backing file (FILE-type shared memory).
//
// Named objects live as long as some process holds them: every handle keeps a shared lock on
// its object, and whoever lets go last (or finds an object nobody holds any more, left behind by
// processes that died) removes the name. Creating an object that nobody holds therefore always
// gives a fresh one. New objects are built under a private name and linked into place complete,
// so an object found under its name is always ready to use.
//
// Processes that die leave the names of their objects behind. Whoever creates or opens an object
// of a kind also removes every name of that kind that nobody holds any more (and the private
// names of creators that died half way): a process does so at its first create or open of the
// kind, and after that at most once a second.
//
// Everything is private to the user: object names carry the user id, objects and files are made
// with mode 0600, links are never followed, and an object owned by another user is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class SharedObjectHandle {
public:
    SharedObjectHandle() = default;
    ~SharedObjectHandle();
    SharedObjectHandle(const SharedObjectHandle&) = delete;
    SharedObjectHandle& operator=(const SharedObjectHandle&) = delete;

    // The safe file-name form of an outside name: [A-Za-z0-9._-] kept, every other byte written
    // as '%' and two hexadecimal digits, and a long result cut and ended with '~' and a hash of
    // the whole name, so that distinct names never share an object. Empty for a name that is
    // refused (empty, "..", or holding a NUL byte), after logging why.
    static std::string EscapeName(const std::string& name);

    // The directory that holds every named object ("/dev/shm/"), ending with '/'.
    static const char* ObjectDirectory();

    // The path of the named object of `kind` ('m' mutex, 's' shared memory) called `name`; empty
    // when the name is refused.
    static std::string ObjectPath(char kind, const std::string& name);

    // Joins the live object at `path`, or makes it with `size` bytes of zeros on which `init`
    // (when given) runs before any other process can see it. `joined` tells which happened.
    // On failure returns false and leaves errno set.
    bool CreateObject(const std::string& path, uint64_t size, const std::function<bool(int fd)>& init,
                      bool* joined = nullptr);

    // Joins the live object at `path`; false with errno ENOENT when there is none.
    bool OpenObject(const std::string& path);

    // Whether a live object exists at `path`.
    static bool ObjectExists(const std::string& path);

    // Removes the name of the object at `path` (when it is this user's), whoever still holds it;
    // holders keep their object, later opens find none. False with errno set on failure; a
    // missing name counts as removed.
    static bool RemoveObject(const std::string& path);

    // Opens the plain file at `path` for reading and writing, creating it with mode 0600 when
    // `create` is set (`created` tells whether it was made here). The handle holds the file as a
    // named object's handle holds its object, so that a file nobody holds any more can be told
    // from one in use (RemoveAbandonedFiles); letting go never removes the file. False with errno
    // set on failure (EACCES for a file of another user).
    bool OpenFile(const std::string& path, bool create, bool* created = nullptr);

    // Puts a new file of `length` bytes of zeros, its pages reserved, at `path` (replacing what is
    // there) and moves this handle from its file onto it. The earlier file gives its pages back
    // at once and loses its name (when it had another), so processes that still map it read zeros
    // and no process opens it again. The new file is made complete under a private name first,
    // `init` (when given) running on it before it takes its name: on failure (errno set; EACCES
    // when another user's file is at `path`) nothing changed, the handle keeps its file and
    // nothing new is left.
    bool ReplaceFile(const std::string& path, uint64_t length, const std::function<bool(int fd)>& init = nullptr);

    // Whether the object or file open here is still reachable by a name: false once it was
    // removed or replaced under its name.
    bool HasName() const;

    // Gives the object or file open on `fd` the length `length` with every page of it reserved.
    // A length alone leaves the pages to be found at their first touch, and one the file system
    // has no room for then kills whoever touched it with SIGBUS; reserving them up front turns
    // that into this failure. False with errno set (ENOSPC for a full file system).
    static bool SetReservedLength(int fd, uint64_t length);

    // Removes the names of objects of `kind` ('m', 's') that nobody holds any more, and the
    // private names of creators that died before linking their object; how many were removed.
    static int RemoveAbandonedObjects(char kind);

    // The same for the files of `directory` that OpenFile and ReplaceFile make, restricted to
    // those of this user that `belongs` accepts by their name (without a private suffix) and the
    // file open on it.
    static int RemoveAbandonedFiles(const std::string& directory,
                                    const std::function<bool(const std::string& fileName, int fd)>& belongs);

    // A mark on a file (an extended attribute `key`, "user." followed by a name) that tells what
    // made it, where its name alone cannot. False with errno set where the file system keeps no
    // such marks.
    static bool SetMark(int fd, const std::string& key, const std::string& value);
    // The mark `key` of the file open on `fd`; empty when it has none.
    static std::string ReadMark(int fd, const std::string& key);

    // Lets go of the object or file. For a named object, the last holder removes its name.
    void Close();

    bool IsOpen() const { return fd_ >= 0; }
    int Get() const { return fd_; }
    // The current length of the object or file in bytes, or -1 with errno set.
    int64_t GetLength() const;

private:
    // Joins the object at path_; ENOENT when it is missing or nobody holds it any more.
    bool Join();
    // RemoveAbandonedObjects for the kind of `path`, when this process's turn for it has come.
    static void SweepKindOf(const std::string& path);

    int fd_ = -1;
    std::string path_;
    bool holder_ = false;  // a named object whose lifetime this handle shares
};
