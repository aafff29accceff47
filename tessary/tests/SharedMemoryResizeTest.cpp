// Shared-memory blocks keep their data against the real server program: a refused resize leaves
// the block as it was, a resize gives earlier sizes' disk space back and shows no earlier bytes,
// a writer mapped at an earlier size cannot advance the generation, a client that opens a block
// while another resizes it sees the size the block has, two servers of one user keep their blocks
// apart, a starting server removes what a killed one left, and only that (never another program's
// files, nor anything in a folder it fell back to), and another user's file is never taken away.
// While a resize waits for a block a local client holds, the requests its client sent after it take
// effect after it, and are answered, like it, when the server stops first; a backlog of such
// requests, once handed on, keeps no other client waiting.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "FileUtils.h"
#include "FullFileSystem.h"
#include "SharedMemoryAccessor.h"
#include "SharedMemoryTestSupport.h"
#include "SharedMemoryPosix.h"
#include "SharedObjectHandle.h"
#include "TestClient.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "tsyrequests.pb.h"

namespace {

using google::protobuf::MessageLite;
using testclient::FillBlock;
using testclient::PipelinedClient;
using testclient::TestClient;
using testclient::TestServer;
using Access = SharedMemory::Access;

const uint64_t kPage = 4096;

// The entries of `directory` that start with `prefix`.
std::vector<std::string> EntriesStartingWith(const std::string& directory, const std::string& prefix) {
    std::vector<std::string> found;
    if (DIR* listing = opendir(directory.c_str())) {
        while (struct dirent* entry = readdir(listing)) {
            if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
                found.push_back(entry->d_name);
            }
        }
        closedir(listing);
    }
    return found;
}

// The backing files of resizable block `name` in a configuration directory.
std::vector<std::string> BackingFiles(const std::string& configDirectory, const std::string& name) {
    return EntriesStartingWith(configDirectory, SharedObjectHandle::EscapeName(name + "_file.mem") + "_");
}

// The disk space those files take.
uint64_t BackingBytes(const std::string& configDirectory, const std::string& name) {
    uint64_t bytes = 0;
    for (const std::string& file : BackingFiles(configDirectory, name)) {
        struct stat status = {};
        if (stat((configDirectory + file).c_str(), &status) == 0) {
            bytes += static_cast<uint64_t>(status.st_blocks) * 512;
        }
    }
    return bytes;
}

// How many bytes of `read` are not `byte` (all of them when `read` is not `size` bytes long).
size_t Differing(const std::string& read, char byte, uint64_t size) {
    if (read.size() != size) {
        return static_cast<size_t>(size);
    }
    size_t differing = 0;
    for (char c : read) {
        differing += c != byte ? 1 : 0;
    }
    return differing;
}

qz::tsy::CreateServerSharedMemory CreateRequest(const std::string& name, uint64_t size) {
    qz::tsy::CreateServerSharedMemory request;
    request.set_name(name);
    request.set_size(size);
    request.set_resizable(true);
    return request;
}

qz::tsy::ResizeServerSharedMemory ResizeRequest(const std::string& name, uint64_t size) {
    qz::tsy::ResizeServerSharedMemory request;
    request.set_name(name);
    request.set_size(size);
    return request;
}

qz::tsy::DeleteServerSharedMemory DeleteRequest(const std::string& name) {
    qz::tsy::DeleteServerSharedMemory request;
    request.set_name(name);
    return request;
}

// Whether a named object of `kind` ('m' mutex, 's' memory) goes by `name`.
bool ObjectNamed(char kind, const std::string& name) {
    return access(SharedObjectHandle::ObjectPath(kind, name).c_str(), F_OK) == 0;
}

// Servers that serve on an address of their own all go by one name, so each further server of the
// test gets a server registry of its own; they share the user and the home.
void UseRegistryOfItsOwn(TestServer& server, const std::string& suffix) {
    const char* registry = std::getenv("QZ_TSY_REGISTRY");
    server.SetEnvironment("QZ_TSY_REGISTRY", std::string(registry != nullptr ? registry : "registry") + suffix);
}

class SharedMemoryResizeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Start(server, client)); }

    static bool Start(TestServer& server, std::unique_ptr<TestClient>& client,
                      std::vector<std::string> arguments = {}) {
        // The largest limit of the server's bytes, so that sizes too large for a file or a disk
        // reach the block itself.
        arguments.insert(arguments.end(), {"-P", "0", "--shared-memory-limit", "8796093022207"});
        if (!server.Start(arguments)) {
            ADD_FAILURE() << server.ReadStderr();
            return false;
        }
        client = std::make_unique<TestClient>(server.GetAddressText());
        return true;
    }

    std::unique_ptr<SharedMemoryAccessor> Accessor(TestClient& through, const std::string& name) {
        return std::make_unique<SharedMemoryAccessor>(through.GetPipe(), name, true);
    }

    qz::tsy::FindServerSharedMemory::Reply Find(TestClient& through, const std::string& name) {
        qz::tsy::FindServerSharedMemory request;
        request.set_name(name);
        qz::tsy::FindServerSharedMemory::Reply reply;
        EXPECT_TRUE(through.Request(request, reply));
        return reply;
    }

    // The block's bytes and generation, read under the lock.
    static std::string Read(SharedMemoryAccessor& accessor, uint64_t* generation = nullptr) {
        const char* bytes = static_cast<const char*>(accessor.Lock(Access::Read, 1000));
        if (bytes == nullptr) {
            return "(refused)";
        }
        std::string read(bytes, accessor.GetSize());
        if (generation != nullptr) {
            *generation = accessor.Generation();
        }
        accessor.Unlock();
        return read;
    }

    std::string ConfigDirectory(const TestServer& of) const { return of.GetHomeDirectory() + "/.config/qztsy/"; }

    TestServer server;
    std::unique_ptr<TestClient> client;
};

TEST_F(SharedMemoryResizeTest, ARefusedResizeLeavesTheBlockAsItWasAndTheNextOneSucceeds) {
    const std::string name = testsupport::UniqueName("refused");
    auto writer = Accessor(*client, name);
    ASSERT_TRUE(writer->Create(kPage));
    ASSERT_EQ(FillBlock(*writer, 'a'), 1u);
    const qz::tsy::FindServerSharedMemory::Reply before = Find(*client, name);

    // Too large for a file of this file system.
    std::string refusal = client->RequestError(ResizeRequest(name, 1ull << 50));
    EXPECT_NE(refusal.find("Failed to resize shared memory block '" + name + "'"), std::string::npos) << refusal;

    const qz::tsy::FindServerSharedMemory::Reply after = Find(*client, name);
    EXPECT_TRUE(after.exists());
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(after.memory_name(), before.memory_name());
    EXPECT_EQ(BackingFiles(ConfigDirectory(server), name).size(), 1u);
    uint64_t generation = 0;
    EXPECT_EQ(Differing(Read(*writer, &generation), 'a', kPage), 0u);
    EXPECT_EQ(generation, 1u) << "nothing changed, so the generation goes on";
    EXPECT_EQ(FillBlock(*writer, 'b'), 2u);

    ASSERT_TRUE(writer->Resize(2 * kPage)) << "the server still has the block open";
    EXPECT_EQ(Find(*client, name).size(), 2 * kPage);
    EXPECT_EQ(Differing(Read(*writer), '\0', 2 * kPage), 0u);
}

TEST_F(SharedMemoryResizeTest, ARefusedCreateLeavesNoObjectAndNoFile) {
    // No bytes; more than a file of this file system can hold, refused with the system's reason.
    for (uint64_t size : {uint64_t{0}, uint64_t{1} << 46}) {
        SCOPED_TRACE(size);
        const std::string name = testsupport::UniqueName("refusedcreate");
        const std::string refusal = client->RequestError(CreateRequest(name, size));
        if (size == 0) {
            EXPECT_EQ(refusal, "Shared memory block '" + name + "' can't have a size of 0");
        } else {
            EXPECT_EQ(refusal.rfind("shared memory allocation failure: no room for " + std::to_string(size) +
                                        " bytes of block '" + name + "' (",
                                    0),
                      0u)
                << refusal;
        }
        EXPECT_FALSE(Find(*client, name).exists());
        EXPECT_EQ(BackingFiles(ConfigDirectory(server), name).size(), 0u);
        EXPECT_FALSE(ObjectNamed('m', name + "_file.mux"));
        EXPECT_FALSE(ObjectNamed('s', name + "_file.gen"));
    }
}

TEST(SharedMemoryFullDiskTest, AResizeRefusedForLackOfSpaceGivesTheSpaceBack) {
    // A disk of its own for the server's home, so that it can be filled.
    testsupport::SmallFileSystem home(64 * 1024 * 1024, testsupport::SmallFileSystem::Kind::kDisk);
    if (!home.IsMounted()) {
        GTEST_SKIP() << home.SkipReason();
    }
    TestServer server;
    server.SetEnvironment("HOME", home.Path());
    // A limit above the file system, so that the file system itself refuses.
    ASSERT_TRUE(server.Start({"-P", "0", "--shared-memory-limit", "1024"})) << server.ReadStderr();
    TestClient client(server.GetAddressText());
    const std::string name = testsupport::UniqueName("full");
    qz::tsy::CreateServerSharedMemory::Reply created;
    ASSERT_TRUE(client.Request(CreateRequest(name, 8 * 1024 * 1024), created));
    const uint64_t used = home.UsedBytes();

    // Larger than the file system, but a length a file may have.
    EXPECT_NE(client.RequestError(ResizeRequest(name, 256ull * 1024 * 1024)), "");
    const uint64_t usedAfter = home.UsedBytes();
    RecordProperty("used_before", std::to_string(used));
    RecordProperty("used_after", std::to_string(usedAfter));
    EXPECT_LE(usedAfter, used + 1024 * 1024) << "the refused size's space stays taken";

    qz::tsy::ResizeServerSharedMemory::Reply resized;
    ASSERT_TRUE(client.Request(ResizeRequest(name, 16 * 1024 * 1024), resized)) << "a size that fits";
    EXPECT_EQ(resized.size(), 16u * 1024 * 1024);
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(SharedMemoryResizeTest, AResizedBlockReadsZerosAndEarlierSizesGiveTheirDiskBack) {
    // Back to an earlier page count, and to another size of the same page count.
    for (const std::vector<uint64_t>& sizes :
         {std::vector<uint64_t>{2 * kPage, kPage}, std::vector<uint64_t>{kPage - 96, kPage}}) {
        const std::string name = testsupport::UniqueName("zeros");
        SCOPED_TRACE(std::to_string(sizes[0]));
        auto accessor = Accessor(*client, name);
        ASSERT_TRUE(accessor->Create(kPage));
        ASSERT_EQ(FillBlock(*accessor, 'o'), 1u);
        for (uint64_t size : sizes) {
            ASSERT_TRUE(accessor->Resize(size));
            EXPECT_EQ(Differing(Read(*accessor), '\0', size), 0u) << "after the resize to " << size;
        }
    }

    // A resize storm, with a client that still maps the first size.
    const std::string name = testsupport::UniqueName("storm");
    auto accessor = Accessor(*client, name);
    const uint64_t first = 1024 * 1024;
    ASSERT_TRUE(accessor->Create(first));
    ASSERT_EQ(FillBlock(*accessor, 's'), 1u);
    SharedMemoryPosix stale(name + "_file.mem", first, SharedMemory::Type::FILE);
    ASSERT_TRUE(stale.Open());
    const char* staleBytes = static_cast<const char*>(stale.Attach(Access::Read));
    ASSERT_NE(staleBytes, nullptr);
    uint64_t size = first;
    for (int i = 0; i < 40; ++i) {
        size += kPage;
        ASSERT_TRUE(accessor->Resize(size)) << i;
    }
    const uint64_t onDisk = BackingBytes(ConfigDirectory(server), name);
    RecordProperty("storm_files", std::to_string(BackingFiles(ConfigDirectory(server), name).size()));
    RecordProperty("storm_bytes", std::to_string(onDisk));
    EXPECT_LE(onDisk, 2 * size) << BackingFiles(ConfigDirectory(server), name).size() << " files";
    // The earlier size gave its space back without taking the client's mapping away.
    EXPECT_EQ(staleBytes[0], '\0');
    EXPECT_EQ(staleBytes[first - 1], '\0');
}

TEST_F(SharedMemoryResizeTest, AWriterMappedAtAnEarlierSizeCannotAdvanceTheGeneration) {
    const std::string name = testsupport::UniqueName("stale");
    auto writer = Accessor(*client, name);
    ASSERT_TRUE(writer->Create(kPage));
    ASSERT_EQ(FillBlock(*writer, 'w'), 1u);

    TestClient other(server.GetAddressText());
    auto resizer = Accessor(other, name);
    ASSERT_TRUE(resizer->Reset());
    ASSERT_TRUE(resizer->Resize(3 * kPage));

    // The writer's view is of the first size: its lock is refused once and maps the block anew.
    // Were it granted, the writer would write and unlock as any client program does.
    void* stale = writer->Lock(Access::ReadWrite, 1000);
    if (stale != nullptr) {
        std::memset(stale, 'w', kPage);
        writer->Unlock(nullptr, qz::bd::BufferDescriptor(), 0, SharedMemoryAccessor::kToEnd);
    }
    EXPECT_EQ(stale, nullptr);
    EXPECT_FALSE(writer->IsLocked());
    uint64_t generation = 99;
    EXPECT_EQ(Differing(Read(*resizer, &generation), '\0', 3 * kPage), 0u);
    EXPECT_EQ(generation, 0u) << "the stale write advanced the generation";

    EXPECT_EQ(writer->GetSize(), 3 * kPage);
    EXPECT_EQ(FillBlock(*writer, 'n'), 1u);
    EXPECT_EQ(Differing(Read(*resizer), 'n', 3 * kPage), 0u);
}

TEST(SharedMemoryServersTest, TwoServersOfOneUserKeepTheirBlocksApart) {
    TestServer first;
    TestServer second;
    UseRegistryOfItsOwn(second, "-second");
    ASSERT_TRUE(first.Start({"-P", "0"})) << first.ReadStderr();
    ASSERT_TRUE(second.Start({"-P", "0"})) << second.ReadStderr();
    TestClient firstClient(first.GetAddressText());
    TestClient secondClient(second.GetAddressText());
    const std::string name = testsupport::UniqueName("cam");

    SharedMemoryAccessor firstWriter(firstClient.GetPipe(), name, true);
    ASSERT_TRUE(firstWriter.Create(kPage));
    void* bytes = firstWriter.Lock(Access::ReadWrite, 1000);
    ASSERT_NE(bytes, nullptr);
    std::memset(bytes, 'A', kPage);
    ASSERT_TRUE(firstWriter.Unlock(nullptr, qz::bd::BufferDescriptor(), 0, SharedMemoryAccessor::kToEnd));

    // The second server refuses the name instead of taking the first one's objects away.
    EXPECT_EQ(secondClient.RequestError(CreateRequest(name, 2 * kPage)),
              "shared memory block '" + name + "' is in use by another process of this user");
    qz::tsy::FindServerSharedMemory find;
    find.set_name(name);
    qz::tsy::FindServerSharedMemory::Reply found;
    ASSERT_TRUE(secondClient.Request(find, found));
    EXPECT_FALSE(found.exists());

    // The first server's later clients still open its own block.
    SharedMemoryAccessor firstReader(firstClient.GetPipe(), name, true);
    ASSERT_TRUE(firstReader.Reset());
    const char* read = static_cast<const char*>(firstReader.Lock(Access::Read, 1000));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(Differing(std::string(read, kPage), 'A', kPage), 0u);
    firstReader.Unlock();

    // Once the first server deleted it, the name is the second one's, and stays so.
    qz::tsy::DeleteServerSharedMemory remove;
    remove.set_name(name);
    qz::tsy::DeleteServerSharedMemory::Reply removed;
    ASSERT_TRUE(firstClient.Request(remove, removed));
    qz::tsy::CreateServerSharedMemory::Reply created;
    ASSERT_TRUE(secondClient.Request(CreateRequest(name, 2 * kPage), created));
    EXPECT_EQ(firstClient.RequestError(CreateRequest(name, kPage)),
              "shared memory block '" + name + "' is in use by another process of this user");
    ASSERT_TRUE(secondClient.Request(find, found));
    EXPECT_TRUE(found.exists());
    EXPECT_EQ(found.size(), 2 * kPage);
    EXPECT_EQ(first.Stop(), 0);
    EXPECT_EQ(second.Stop(), 0);
}

TEST(SharedMemoryServersTest, AStartingServerRemovesWhatAKilledServerLeftAndOnlyThat) {
    TestServer killed;
    TestServer live;
    UseRegistryOfItsOwn(live, "-live");
    ASSERT_TRUE(killed.Start({"-P", "0"})) << killed.ReadStderr();
    ASSERT_TRUE(live.Start({"-P", "0"})) << live.ReadStderr();
    const std::string configDirectory = killed.GetHomeDirectory() + "/.config/qztsy/";
    const std::string left = testsupport::UniqueName("left");
    const std::string held = testsupport::UniqueName("held");
    {
        TestClient client(killed.GetAddressText());
        qz::tsy::CreateServerSharedMemory::Reply created;
        ASSERT_TRUE(client.Request(CreateRequest(left, kPage), created));
        qz::tsy::ResizeServerSharedMemory::Reply resized;
        ASSERT_TRUE(client.Request(ResizeRequest(left, 2 * kPage), resized));
        TestClient liveClient(live.GetAddressText());
        ASSERT_TRUE(liveClient.Request(CreateRequest(held, kPage), created));
    }
    EXPECT_EQ(killed.Stop(SIGKILL), -1);
    ASSERT_FALSE(BackingFiles(configDirectory, left).empty()) << "the killed server left its files";

    // Files of other programs that nobody holds either and that look like the server's: the
    // backing files of file-type blocks they keep on purpose (one named exactly as a server names
    // its blocks), and a file of their own.
    const std::vector<std::string> others = {testsupport::UniqueName("calib") + ".mem",
                                             testsupport::UniqueName("other") + "_file.mem"};
    std::vector<std::string> kept;
    for (const std::string& other : others) {
        SharedMemoryPosix block(other, kPage, SharedMemory::Type::FILE);
        ASSERT_TRUE(block.Create());
        static_cast<char*>(block.Attach(Access::ReadWrite))[0] = 'k';
        kept.push_back(block.GetObjectPath(kPage));
    }
    kept.push_back(configDirectory + testsupport::UniqueName("userfile") + ".mem_2024");
    std::ofstream(kept.back()) << "k";

    TestServer next;
    UseRegistryOfItsOwn(next, "-next");
    ASSERT_TRUE(next.Start({"-P", "0"})) << next.ReadStderr();
    EXPECT_TRUE(testsupport::WaitFor([&] { return BackingFiles(configDirectory, left).empty(); }))
        << BackingFiles(configDirectory, left).size() << " files stay";
    EXPECT_FALSE(ObjectNamed('m', left + "_file.mux"));
    EXPECT_FALSE(ObjectNamed('s', left + "_file.gen"));
    int othersKept = 0;
    for (const std::string& path : kept) {
        std::string content;
        std::ifstream(path) >> content;
        EXPECT_EQ(content.substr(0, 1), "k") << path << " was removed";
        othersKept += content.substr(0, 1) == "k" ? 1 : 0;
    }
    RecordProperty("other_programs_files_kept", std::to_string(othersKept) + " of " + std::to_string(kept.size()));
    // What a live server holds stays, and works.
    EXPECT_EQ(BackingFiles(configDirectory, held).size(), 1u);
    TestClient liveClient(live.GetAddressText());
    SharedMemoryAccessor keptAccessor(liveClient.GetPipe(), held, true);
    ASSERT_TRUE(keptAccessor.Reset());
    EXPECT_NE(keptAccessor.Lock(Access::ReadWrite, 1000), nullptr);
    keptAccessor.Unlock(nullptr, qz::bd::BufferDescriptor(), 0, 1);
    EXPECT_EQ(next.Stop(), 0);
    EXPECT_EQ(live.Stop(), 0);
}


TEST(SharedMemoryServersTest, AServerOutsideItsOwnFolderRemovesNothingOfTheFolderItFallsBackTo) {
    // A home on a file system of its own, so that the program's folder can be made impossible to
    // create (no inode left) while the folder above it stays writable.
    testsupport::SmallFileSystem home(64 * 1024 * 1024, testsupport::SmallFileSystem::Kind::kMemory, 256);
    if (!home.IsMounted()) {
        GTEST_SKIP() << home.SkipReason();
    }
    // A starting server removes only files it finds its mark on (an extended attribute), which a
    // tmpfs keeps from Linux 6.6 on: without marks nothing is removed in any case.
    {
        const std::string probe = home / "probe";
        const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const bool marked = SharedObjectHandle::SetMark(fd, "user.probe", "1");
        const int error = errno;
        close(fd);
        unlink(probe.c_str());
        if (!marked) {
            GTEST_SKIP() << "the home's file system keeps no marks on files (" << std::strerror(error)
                         << "): there is nothing a server could take for its own";
        }
    }
    const std::string configDirectory = home.Path() + "/.config/qztsy/";
    const std::string left = testsupport::UniqueName("left");
    {
        // A server killed with a block: what it leaves is what a starting server removes.
        TestServer killed;
        killed.SetEnvironment("HOME", home.Path());
        ASSERT_TRUE(killed.Start({"-P", "0"})) << killed.ReadStderr();
        TestClient client(killed.GetAddressText());
        qz::tsy::CreateServerSharedMemory::Reply created;
        ASSERT_TRUE(client.Request(CreateRequest(left, kPage), created));
        EXPECT_EQ(killed.Stop(SIGKILL), -1);
    }
    const std::vector<std::string> files = BackingFiles(configDirectory, left);
    ASSERT_EQ(files.size(), 1u);
    {
        const int fd = open((configDirectory + files[0]).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string mark = SharedObjectHandle::ReadMark(fd, "user.qztsy.server-block");
        close(fd);
        ASSERT_FALSE(mark.empty()) << "the left-over file carries no mark of the server that made it";
    }
    // The same file in ~/.config, where other programs keep theirs; the program's folder gone,
    // and no inode left to make it again.
    const std::string fallback = home.Path() + "/.config/" + files[0];
    ASSERT_EQ(rename((configDirectory + files[0]).c_str(), fallback.c_str()), 0);
    ASSERT_EQ(std::system(("rm -rf '" + configDirectory + "'").c_str()), 0);
    ASSERT_TRUE(home.FillInodes());

    TestServer next;
    next.SetEnvironment("HOME", home.Path());
    ASSERT_TRUE(next.Start({"-P", "0"})) << next.ReadStderr();
    TestClient client(next.GetAddressText());
    qz::tsy::FindServerSharedMemory find;
    find.set_name(left);
    qz::tsy::FindServerSharedMemory::Reply found;
    ASSERT_TRUE(client.Request(find, found)) << "the server serves";
    EXPECT_FALSE(IsDirectory(configDirectory)) << "the program's folder could be made after all";
    EXPECT_EQ(access(fallback.c_str(), F_OK), 0) << "the server removed a file of the folder it fell back to";
    EXPECT_EQ(next.Stop(), 0);
}

TEST_F(SharedMemoryResizeTest, AnotherUsersFileOfABlocksNameIsNeverTakenAway) {
    // Two users sharing one home (as sudo -E gives) meet in one configuration folder.
    if (geteuid() != 0) {
        GTEST_SKIP() << "making a file of another user needs root";
    }
    const uid_t otherUser = 65534;
    const std::string created = testsupport::UniqueName("theirs");
    const std::string resized = testsupport::UniqueName("grown");
    qz::tsy::CreateServerSharedMemory::Reply reply;
    ASSERT_TRUE(client->Request(CreateRequest(resized, kPage), reply));
    struct Case {
        const char* what;
        std::string name;
        uint64_t fileSize;
        std::function<std::string()> ask;
    };
    const Case cases[] = {
        {"a create of its name", created, kPage, [&] { return client->RequestError(CreateRequest(created, kPage)); }},
        {"a resize onto its size", resized, 2 * kPage,
         [&] { return client->RequestError(ResizeRequest(resized, 2 * kPage)); }},
    };
    int taken = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The other user's live file: open, with its bytes.
        const std::string path = ConfigDirectory(server) + SharedObjectHandle::EscapeName(c.name + "_file.mem") +
                                 "_" + std::to_string(c.fileSize);
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(write(fd, "theirs", 6), 6);
        ASSERT_EQ(fchown(fd, otherUser, otherUser), 0);
        struct stat before = {};
        ASSERT_EQ(fstat(fd, &before), 0);

        const std::string refusal = c.ask();
        struct stat after = {};
        const bool kept = stat(path.c_str(), &after) == 0 && after.st_ino == before.st_ino &&
                          after.st_uid == otherUser && after.st_size == before.st_size;
        taken += kept ? 0 : 1;
        EXPECT_TRUE(kept) << "the other user's file was taken away";
        EXPECT_NE(refusal.find("another user"), std::string::npos) << refusal;
        close(fd);
        unlink(path.c_str());
    }
    RecordProperty("other_users_files_taken", std::to_string(taken));
    // The block that was refused its resize is as it was, and the name refused before can be had
    // once the other user's file is gone.
    EXPECT_EQ(Find(*client, resized).size(), kPage);
    EXPECT_TRUE(client->Request(CreateRequest(created, kPage), reply)) << client->RequestError(CreateRequest(created, kPage));
}

TEST_F(SharedMemoryResizeTest, AClientOpeningWhileAnotherResizesWithinOnePageCountSeesTheSizeTheBlockHas) {
    // Both sizes take two pages, so the backing file's name is the same for either.
    const uint64_t sizes[] = {6000, 5000};
    const std::string name = testsupport::UniqueName("race");
    qz::tsy::CreateServerSharedMemory::Reply created;
    ASSERT_TRUE(client->Request(CreateRequest(name, sizes[1]), created));
    TestClient resizerClient(server.GetAddressText());
    TestClient readerClient(server.GetAddressText());
    auto reader = Accessor(readerClient, name);

    const int kRounds = 50;
    int stale = 0;
    for (int round = 0; round < kRounds; ++round) {
        const uint64_t target = sizes[round % 2];
        std::promise<void> go;
        std::shared_future<void> started = go.get_future().share();
        auto resize = std::async(std::launch::async, [&] {
            started.wait();
            qz::tsy::ResizeServerSharedMemory::Reply resized;
            return resizerClient.Request(ResizeRequest(name, target), resized);
        });
        go.set_value();
        const bool opened = reader->Reset();
        ASSERT_TRUE(resize.get()) << round;
        ASSERT_TRUE(opened) << round;
        // A resize that came after the open leaves a view of an earlier file, which the lock
        // refuses once and maps anew. Once locked, the client writes over the size it sees.
        void* bytes = reader->Lock(Access::ReadWrite, 1000);
        if (bytes == nullptr) {
            bytes = reader->Lock(Access::ReadWrite, 1000);
        }
        ASSERT_NE(bytes, nullptr) << round;
        const uint64_t real = Find(*client, name).size();
        ASSERT_EQ(real, target);
        if (reader->GetSize() != real) {
            ++stale;
            ADD_FAILURE() << "round " << round << ": the client writes " << reader->GetSize()
                          << " bytes into a block of " << real;
        }
        EXPECT_TRUE(reader->Unlock(nullptr, qz::bd::BufferDescriptor(), 0, SharedMemoryAccessor::kToEnd));
    }
    RecordProperty("stale_sizes", std::to_string(stale) + " of " + std::to_string(kRounds));
}

// --- A client's requests while a resize waits for its block --------------------------------------

// A server whose log shows which requests it received, and a client that sends its requests without
// waiting for their answers, as a DEALER socket does.
class SharedMemoryResizeOrderTest : public SharedMemoryResizeTest {
protected:
    void SetUp() override { ASSERT_TRUE(Start(server, client, {"-V4"})); }

    // Waits until the server, since its output was `mark` bytes long, received `count` requests of
    // the type of `request`: it took each up, or holds it until the client's earlier one is answered.
    bool Received(size_t mark, const MessageLite& request, int count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const std::string type = request.GetTypeName();
        return testsupport::WaitFor(
            [&] {
                const std::string output = server.ReadStdout().substr(mark);
                return testsupport::Occurrences(output, "got message: " + type) +
                           testsupport::Occurrences(output, "Holding " + type + " ") >=
                       count;
            },
            timeout);
    }

    // The size an answer gives (for a resize or a create), else 0.
    static uint64_t SizeIn(const PipelinedClient::Answer& answer) {
        qz::tsy::ResizeServerSharedMemory::Reply resized;
        qz::tsy::CreateServerSharedMemory::Reply created;
        if (answer.type == resized.GetTypeName() && resized.ParseFromString(answer.payload)) {
            return resized.size();
        }
        if (answer.type == created.GetTypeName() && created.ParseFromString(answer.payload)) {
            return created.size();
        }
        return 0;
    }
};

// One client's requests take effect in the order it sent them while a resize waits for the lock of
// a block a local client holds, in every trial: a later resize is not undone by the earlier one,
// and a resize never lands on a block created after it. Every answer comes, in order, and another
// client is answered meanwhile.
TEST_F(SharedMemoryResizeOrderTest, AClientsRequestsTakeEffectInItsOrderWhileAResizeWaits) {
    struct Step {
        std::unique_ptr<MessageLite> request;
        // The type of its answer, and the size that answer gives (0 for none).
        std::string answer;
        uint64_t size;
    };
    auto resize = [](const std::string& name, uint64_t size) {
        return Step{std::make_unique<qz::tsy::ResizeServerSharedMemory>(ResizeRequest(name, size)),
                    qz::tsy::ResizeServerSharedMemory::Reply().GetTypeName(), size};
    };
    struct Case {
        const char* what;
        // The requests for a block of the name, of which the first `whileHeld` are sent while the
        // block is held and the others once it is let go.
        std::function<std::vector<Step>(const std::string& name)> steps;
        size_t whileHeld;
        // The size of the block at the end, as the last request says.
        uint64_t endSize;
    };
    const Case cases[] = {
        {"resize, resize",
         [&](const std::string& name) {
             std::vector<Step> steps;
             steps.push_back(resize(name, 2 * kPage));
             steps.push_back(resize(name, 4 * kPage));
             return steps;
         },
         1, 4 * kPage},
        {"resize, delete, create",
         [&](const std::string& name) {
             std::vector<Step> steps;
             steps.push_back(resize(name, 2 * kPage));
             steps.push_back({std::make_unique<qz::tsy::DeleteServerSharedMemory>(DeleteRequest(name)),
                              qz::tsy::DeleteServerSharedMemory::Reply().GetTypeName(), 0});
             steps.push_back({std::make_unique<qz::tsy::CreateServerSharedMemory>(CreateRequest(name, kPage)),
                              qz::tsy::CreateServerSharedMemory::Reply().GetTypeName(), kPage});
             return steps;
         },
         3, kPage},
    };
    const int kTrials = 20;
    TestClient other(server.GetAddressText());
    PipelinedClient pipelined(server.GetAddressText());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int asLastSaid = 0;
        int64_t slowestOtherMs = 0;
        for (int trial = 0; trial < kTrials; ++trial) {
            SCOPED_TRACE(trial);
            const std::string name = testsupport::UniqueName("order");
            auto holder = Accessor(*client, name);
            ASSERT_TRUE(holder->Create(kPage));
            ASSERT_NE(holder->Lock(Access::Read, 1000), nullptr);
            const std::vector<Step> steps = c.steps(name);
            const size_t mark = server.ReadStdout().size();
            for (size_t i = 0; i < c.whileHeld; ++i) {
                pipelined.Send(*steps[i].request);
            }
            for (size_t i = 0; i < c.whileHeld; ++i) {
                ASSERT_TRUE(Received(mark, *steps[i].request)) << steps[i].request->GetTypeName();
            }
            const auto sent = std::chrono::steady_clock::now();
            qz::tsy::Ping::Reply pong;
            EXPECT_TRUE(other.Request(qz::tsy::Ping(), pong));
            slowestOtherMs = std::max<int64_t>(slowestOtherMs, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                   std::chrono::steady_clock::now() - sent)
                                                                   .count());
            ASSERT_TRUE(holder->Unlock());
            for (size_t i = c.whileHeld; i < steps.size(); ++i) {
                pipelined.Send(*steps[i].request);
            }
            for (const Step& step : steps) {
                const PipelinedClient::Answer answer = pipelined.Receive();
                ASSERT_EQ(answer.type, step.answer) << answer.ErrorText();
                EXPECT_EQ(SizeIn(answer), step.size) << step.answer;
            }
            const qz::tsy::FindServerSharedMemory::Reply found = Find(*client, name);
            EXPECT_EQ(found.size(), c.endSize) << (found.exists() ? "" : "no block");
            asLastSaid += found.exists() && found.size() == c.endSize ? 1 : 0;
        }
        RecordProperty(std::string("as_the_last_request_said_") + c.what,
                       std::to_string(asLastSaid) + " of " + std::to_string(kTrials));
        RecordProperty(std::string("slowest_other_client_ms_") + c.what, static_cast<int>(slowestOtherMs));
        EXPECT_EQ(asLastSaid, kTrials);
        EXPECT_LT(slowestOtherMs, 1500);
    }
}

// Many clients each send a resize of a block a local client holds, and behind it as many requests
// as one client may be owed. Once the block is let go, the server hands on thousands of waiting
// requests, each answer readying its client's next one; meanwhile another client's pings are
// answered within half a second each, and a KillServer at once. Every client gets each of its
// answers once, in its order: what the stop cut short is told that the server stops.
TEST_F(SharedMemoryResizeOrderTest, OtherClientsAreServedWhileABacklogOfWaitingRequestsIsHandedOn) {
    // Enough that handing the backlog on takes seconds, even on an idle machine.
    const int kClients = 100;
    // Create and delete pairs behind each resize: 63 requests owed to each client.
    const int kPairs = 31;
    const int kPings = 20;
    const std::string name = testsupport::UniqueName("backlog");
    auto holder = Accessor(*client, name);
    ASSERT_TRUE(holder->Create(kPage));
    ASSERT_NE(holder->Lock(Access::Read, 1000), nullptr);
    TestClient other(server.GetAddressText());
    TestClient killer(server.GetAddressText());
    qz::tsy::Ping::Reply pong;
    ASSERT_TRUE(other.Request(qz::tsy::Ping(), pong));
    ASSERT_TRUE(killer.Request(qz::tsy::Ping(), pong));

    const qz::tsy::ResizeServerSharedMemory resize = ResizeRequest(name, 2 * kPage);
    const size_t mark = server.ReadStdout().size();
    std::vector<std::unique_ptr<PipelinedClient>> pipelined;
    for (int c = 0; c < kClients; ++c) {
        pipelined.push_back(std::make_unique<PipelinedClient>(server.GetAddressText()));
        pipelined.back()->Send(resize);
        const std::string own = name + "." + std::to_string(c);
        for (int i = 0; i < kPairs; ++i) {
            pipelined.back()->Send(CreateRequest(own, kPage));
            pipelined.back()->Send(DeleteRequest(own));
        }
    }
    const auto busy = std::chrono::seconds(60);
    ASSERT_TRUE(Received(mark, resize, kClients, busy));
    ASSERT_TRUE(Received(mark, CreateRequest(name, kPage), kClients * kPairs, busy));
    ASSERT_TRUE(Received(mark, DeleteRequest(name), kClients * kPairs, busy));

    ASSERT_TRUE(holder->Unlock());
    auto sinceMs = [](std::chrono::steady_clock::time_point start) {
        return static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    };
    int slowestPingMs = 0;
    for (int i = 0; i < kPings; ++i) {
        const auto sent = std::chrono::steady_clock::now();
        EXPECT_TRUE(other.Request(qz::tsy::Ping(), pong)) << i;
        slowestPingMs = std::max(slowestPingMs, sinceMs(sent));
        // One ping every 10 ms, as a client that polls the server.
        std::this_thread::sleep_until(sent + std::chrono::milliseconds(10));
    }
    const auto killSent = std::chrono::steady_clock::now();
    qz::tsy::KillServer::Reply killed;
    EXPECT_TRUE(killer.Request(qz::tsy::KillServer(), killed));
    const int killMs = sinceMs(killSent);
    int exitCode = -1;
    EXPECT_TRUE(server.WaitForExit(exitCode, busy));
    EXPECT_EQ(exitCode, 0);

    // Answers in each client's order: the resize's, then a create's and a delete's by turns, each
    // either served or, from some point on, told that the server stops.
    int served = 0;
    int stopped = 0;
    for (int c = 0; c < kClients; ++c) {
        SCOPED_TRACE(c);
        bool stopping = false;
        for (int i = 0; i < 1 + 2 * kPairs; ++i) {
            const PipelinedClient::Answer answer = pipelined[c]->Receive(10000);
            if (answer.ErrorText() == "server stopping") {
                stopping = true;
                ++stopped;
                continue;
            }
            ASSERT_FALSE(stopping) << "answer " << i << " came after the stop: " << answer.type;
            const std::string expected = i == 0       ? qz::tsy::ResizeServerSharedMemory::Reply().GetTypeName()
                                         : i % 2 == 1 ? qz::tsy::CreateServerSharedMemory::Reply().GetTypeName()
                                                      : qz::tsy::DeleteServerSharedMemory::Reply().GetTypeName();
            ASSERT_EQ(answer.type, expected) << "answer " << i << ": " << answer.ErrorText();
            EXPECT_EQ(SizeIn(answer), i == 0 ? 2 * kPage : i % 2 == 1 ? kPage : 0) << "answer " << i;
            ++served;
        }
    }
    // Nothing more than was asked for.
    std::vector<zmq::pollitem_t> items;
    for (const auto& each : pipelined) {
        items.push_back({each->Socket().handle(), 0, ZMQ_POLLIN, 0});
    }
    EXPECT_EQ(zmq::poll(items, std::chrono::milliseconds(500)), 0) << "an answer more than was asked for";

    RecordProperty("slowest_ping_ms", slowestPingMs);
    RecordProperty("kill_answered_ms", killMs);
    RecordProperty("served_before_the_stop", served);
    RecordProperty("told_the_server_stops", stopped);
    EXPECT_LT(slowestPingMs, 500) << served << " requests served, " << stopped << " told the server stops";
    EXPECT_LT(killMs, 500);
}

// A resize still waiting for its block when the server stops, and the requests its client sent
// after it, are each answered that the server stops, in order and once.
TEST_F(SharedMemoryResizeOrderTest, RequestsStillWaitingWhenTheServerStopsAreToldItStops) {
    const std::string name = testsupport::UniqueName("stopping");
    auto holder = Accessor(*client, name);
    ASSERT_TRUE(holder->Create(kPage));
    ASSERT_NE(holder->Lock(Access::Read, 1000), nullptr);
    PipelinedClient pipelined(server.GetAddressText());
    const qz::tsy::ResizeServerSharedMemory resize = ResizeRequest(name, 2 * kPage);
    const qz::tsy::Ping ping;
    const qz::tsy::ResizeServerSharedMemory again = ResizeRequest(name, 3 * kPage);
    const std::vector<const MessageLite*> requests = {&resize, &ping, &again};
    const size_t mark = server.ReadStdout().size();
    for (const MessageLite* request : requests) {
        pipelined.Send(*request);
    }
    ASSERT_TRUE(Received(mark, resize, 2));
    ASSERT_TRUE(Received(mark, ping));

    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_EQ(server.Stop(), 0);
    RecordProperty("exit_after_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::steady_clock::now() - signalled)
                                                         .count()));
    for (const MessageLite* request : requests) {
        const PipelinedClient::Answer answer = pipelined.Receive(10000);
        EXPECT_EQ(answer.ErrorText(), "server stopping") << request->GetTypeName() << " answered " << answer.type;
    }
    EXPECT_EQ(pipelined.Receive(1000).type, "") << "an answer more than was asked for";
    EXPECT_TRUE(holder->Unlock());
}

}  // namespace
