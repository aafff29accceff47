// The server's shared-memory blocks and their registry in the test process, over real shared
// memory: OS object names (bounded, distinct, shortened with numbers of their own), left-over
// objects of a block's names, and a resize that meets a block someone keeps locked.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <string>

#include "SharedMemoryAccessor.h"
#include "SharedMemoryManagerUtils.h"
#include "SharedMemoryPosix.h"
#include "SharedMemoryRegistry.h"
#include "SharedMutex.h"
#include "SharedObjectHandle.h"
#include "TestSupport.h"

namespace {

using SharedMemoryManagerUtils::CreateUniqueName;
using SharedMemoryManagerUtils::kMaxObjectNameLength;

// An accessor without a server on the block's own objects.
std::unique_ptr<SharedMemoryAccessor> Open(const SharedMemoryBlock& block) {
    return std::make_unique<SharedMemoryAccessor>(block.GetName(), block.GetMemoryName(), block.GetSize(),
                                                  block.GetGenerationName(), block.GetMutexName(),
                                                  block.IsResizable());
}

TEST(SharedMemoryNamesTest, LongNamesAreShortenedToTheLimitWithANumberOfTheirOwn) {
    const std::string fits(kMaxObjectNameLength - 4, 'f');
    EXPECT_EQ(CreateUniqueName(fits, ".mux"), fits + ".mux");
    EXPECT_EQ(CreateUniqueName("cam_file", ".gen"), "cam_file.gen");

    // One character more, and the shortened names of a row carry consecutive numbers.
    const std::string base(kMaxObjectNameLength - 3, 'x');
    std::string first = CreateUniqueName(base, ".mux");
    ASSERT_EQ(first.size(), kMaxObjectNameLength);
    size_t tilde = first.rfind('~');
    ASSERT_NE(tilde, std::string::npos);
    ASSERT_EQ(first.substr(first.size() - 4), ".mux");
    uint64_t number = std::stoull(first.substr(tilde + 1, first.size() - 4 - tilde - 1));
    EXPECT_GE(number, 1u);
    EXPECT_EQ(first.substr(0, tilde), base.substr(0, tilde));
    for (uint64_t next = number + 1; next <= number + 2; ++next) {
        std::string name = CreateUniqueName(base, ".gen");
        EXPECT_EQ(name.size(), kMaxObjectNameLength);
        EXPECT_EQ(name.substr(name.size() - ("~" + std::to_string(next) + ".gen").size()),
                  "~" + std::to_string(next) + ".gen");
    }
    // Far past the limit, the same.
    std::string longer = CreateUniqueName(std::string(5000, 'y'), ".mem");
    EXPECT_EQ(longer.size(), kMaxObjectNameLength);
    EXPECT_EQ(longer.substr(longer.size() - 4), ".mem");
}

TEST(SharedMemoryNamesTest, BlocksOfLongAndOddNamesGetBoundedDistinctObjects) {
    SharedMemoryRegistry registry;
    const std::string prefix = testsupport::UniqueName("p") + std::string(300, 'n');
    // Two names that differ only past the limit, and names the file system would not take.
    const std::string names[] = {prefix + "-one", prefix + "-two", testsupport::UniqueName("a/b c%..\n\t*"),
                                 testsupport::UniqueName("..")};
    std::set<std::string> objectNames;
    std::vector<std::unique_ptr<SharedMemoryAccessor>> accessors;
    for (size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(i);
        std::string error;
        SharedMemoryBlock* block = registry.Create(names[i], 4096, i % 2 == 1, error);
        ASSERT_NE(block, nullptr) << error;
        EXPECT_EQ(registry.Find(names[i]), block);
        for (const std::string& objectName :
             {block->GetMemoryName(), block->GetGenerationName(), block->GetMutexName()}) {
            EXPECT_LE(objectName.size(), kMaxObjectNameLength);
            EXPECT_TRUE(objectNames.insert(objectName).second) << objectName;
        }
        accessors.push_back(Open(*block));
        ASSERT_TRUE(accessors.back()->IsOpened());
        char* bytes = static_cast<char*>(accessors.back()->Lock(SharedMemory::Access::ReadWrite, 1000));
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(bytes[0], 0);
        bytes[0] = static_cast<char>('A' + i);
        accessors.back()->Unlock(nullptr, qz::bd::BufferDescriptor(), 0, 1);
    }
    // Every block kept its own bytes.
    for (size_t i = 0; i < accessors.size(); ++i) {
        const char* bytes = static_cast<const char*>(accessors[i]->Lock(SharedMemory::Access::Read, 1000));
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(bytes[0], static_cast<char>('A' + i));
        EXPECT_EQ(accessors[i]->Generation(), 1u);
        accessors[i]->Unlock();
    }
    std::string error;
    EXPECT_TRUE(registry.Delete(names[0], error)) << error;
    EXPECT_EQ(registry.Find(names[0]), nullptr);
    EXPECT_NE(registry.Find(names[1]), nullptr);
}

TEST(SharedMemoryBlockTest, ABlockInUseIsRefusedAndLeftOversOfEndedProcessesAreReplaced) {
    // Objects of the block's names that a live process holds, such as another server's block of
    // the same name or the clients of a server that was killed.
    const std::string held = testsupport::UniqueName("held");
    SharedMutex heldMutex(held + "_unknown.mux");
    ASSERT_TRUE(heldMutex.Create());
    auto heldMemory = MakeSharedMemory(held + "_unknown.mem", 4096, SharedMemory::Type::SYSTEM);
    ASSERT_TRUE(heldMemory->Create());
    static_cast<char*>(heldMemory->Attach(SharedMemory::Access::ReadWrite))[0] = 'o';

    SharedMemoryRegistry registry;
    std::string error;
    EXPECT_EQ(registry.Create(held, 4096, false, error), nullptr);
    EXPECT_EQ(error, "shared memory block '" + held + "' is in use by another process of this user");
    EXPECT_TRUE(heldMutex.HasName());
    EXPECT_TRUE(heldMemory->HasName());
    EXPECT_EQ(static_cast<char*>(heldMemory->Attach(SharedMemory::Access::ReadWrite))[0], 'o');

    // Objects and backing files that nobody holds any more, as processes that ended leave them.
    const std::string left = testsupport::UniqueName("left");
    SharedMemoryPosix leftMemory(left + "_file.mem", 4096, SharedMemory::Type::FILE);
    std::ofstream(leftMemory.GetObjectPath(4096)) << std::string(4096, 'o');
    std::ofstream(leftMemory.GetObjectPath(8192)) << "o";
    std::ofstream(SharedObjectHandle::ObjectPath('s', left + "_file.gen")) << std::string(8, 'o');
    SharedMemoryBlock* block = registry.Create(left, 4096, true, error);
    ASSERT_NE(block, nullptr) << error;
    auto accessor = Open(*block);
    const char* bytes = static_cast<const char*>(accessor->Lock(SharedMemory::Access::Read, 1000));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(accessor->Generation(), 0u);
    accessor->Unlock();
    EXPECT_NE(access(leftMemory.GetObjectPath(8192).c_str(), F_OK), 0);
}

TEST(SharedMemoryBlockTest, AResizeWaitsABoundedTimeForTheBlocksLock) {
    SharedMemoryRegistry registry;
    const std::string name = testsupport::UniqueName("held");
    std::string error;
    SharedMemoryBlock* block = registry.Create(name, 4096, true, error);
    ASSERT_NE(block, nullptr) << error;
    auto accessor = Open(*block);
    std::promise<void> locked;
    std::promise<void> release;
    auto holder = std::async(std::launch::async, [&] {
        EXPECT_NE(accessor->Lock(SharedMemory::Access::ReadWrite, 1000), nullptr);
        locked.set_value();
        release.get_future().wait();
        accessor->Unlock();
    });
    locked.get_future().wait();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(registry.Resize(name, 8192, error), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(SharedMemoryBlock::kResizeLockTimeoutMs));
    EXPECT_EQ(error, "Timed out after 5000 ms waiting for the lock of shared memory block '" + name + "'");
    EXPECT_EQ(block->GetSize(), 4096u);
    release.set_value();
    holder.get();

    // Once the lock is free, the resize goes through and restarts the generations.
    ASSERT_NE(accessor->Lock(SharedMemory::Access::Write, 1000), nullptr);
    accessor->Unlock(nullptr, qz::bd::BufferDescriptor(), 0, 1);
    ASSERT_NE(registry.Resize(name, 8192, error), nullptr) << error;
    EXPECT_EQ(block->GetSize(), 8192u);
    ASSERT_TRUE(accessor->Reset(block->GetMemoryName(), block->GetSize(), block->GetGenerationName(),
                                block->GetMutexName()));
    ASSERT_NE(accessor->Lock(SharedMemory::Access::Read, 1000), nullptr);
    EXPECT_EQ(accessor->Generation(), 0u);
    accessor->Unlock();
}

}  // namespace
