// SharedMemory over POSIX shared memory objects (SYSTEM) and memory-mapped files (FILE).
//
// Names are contracts between processes. A SYSTEM block is the per-user object of its name. A
// FILE block of rounded size R is the file <configuration directory><name>_<R>, with the name in
// its safe file-name form (see SharedObjectHandle::EscapeName). Because R is part of the file
// name, a process opening a FILE block must ask for a size of the same page count as the
// creator's current size; after a resize, other processes open again with the new size.
#pragma once

#include <cstdint>
#include <string>

#include "SharedMemory.h"
#include "SharedObjectHandle.h"

class SharedMemoryPosix : public SharedMemory {
public:
    SharedMemoryPosix(const std::string& name, uint64_t size, Type type);
    // Detaches and closes; backing files stay on disk.
    ~SharedMemoryPosix() override;

    bool Exists() override;
    bool Delete() override;
    bool Open() override;
    bool Create() override;
    bool Resize(uint64_t newSize) override;
    bool Close() override;
    void* Attach(Access access) override;
    bool Detach() override;

    bool HasName() const override;

    // FILE blocks made or resized from now on carry the mark `key` (SharedObjectHandle::SetMark)
    // holding the block's name on their backing file, before any other process can see it.
    void SetFileMark(const std::string& key) { fileMark_ = key; }

    // Removes the backing files that FILE blocks marked with `key` left in this program's own
    // configuration folder and that no process holds any more (left by processes that ended
    // without deleting them); how many went. Only files of this user whose name is exactly the
    // one their mark gives count: a file of the same look that another program keeps stays, and
    // so does everything in a folder the configuration fell back to.
    static int RemoveAbandonedFiles(const std::string& key);

    // Copy bytes out of and into the open block through its descriptor instead of a view, for
    // users who must survive another program cutting the object short meanwhile (a view would
    // fault them on the pages that are gone). A read stops at the object's end and tells how many
    // bytes it found in `count`; a write first gives a short object back its whole length,
    // reserved. Both fail, after a log line naming the cause, on an error of the system.
    bool ReadBytes(uint64_t offset, void* data, size_t length, size_t* count);
    bool WriteBytes(uint64_t offset, const void* data, size_t length);

    bool IsOpen() const { return handle_.IsOpen(); }
    // For FILE blocks, the backing file's path without the "_<R>" suffix; empty otherwise.
    const std::string& GetFileBasePath() const { return fileBasePath_; }
    // The backing file of the given rounded size (FILE), or the object path (SYSTEM).
    std::string GetObjectPath(uint64_t roundedSize) const;

private:
    bool IsFileType() const { return type_ == Type::FILE; }
    // The bytes a view covers: the requested size, or the whole block for a size of 0.
    uint64_t MappedLength() const { return size_ != 0 ? size_ : roundedSize_; }
    // Empty when the object holds at least `needed` bytes, else why it does not.
    std::string LengthProblem(uint64_t needed) const;
    bool CheckLength(uint64_t needed, const char* what);
    // Gives the open object `rounded` bytes with every page reserved.
    bool ReserveLength(uint64_t rounded);
    bool DeleteFiles();
    // Puts this block's mark on the file open on `fd`; a file system without marks only loses the
    // clean-up of the file should it be left over.
    bool MarkFile(int fd) const;

    std::string fileBasePath_;
    std::string fileMark_;
    SharedObjectHandle handle_;
};
