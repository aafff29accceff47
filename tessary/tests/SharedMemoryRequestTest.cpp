// Shared-memory blocks against the real server program, through the client accessor: create,
// adopt, resize, lock and unlock with the generation word, wait for a generation, delete; the
// events the server publishes; each request's errors; and portable configurations.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "SharedMemoryAccessor.h"
#include "SharedMemoryTestSupport.h"
#include "TestClient.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "tsyevents.pb.h"
#include "tsyrequests.pb.h"

namespace {

using testclient::EventSubscriber;
using testclient::FillBlock;
using testclient::TestClient;
using testclient::TestServer;
using Access = SharedMemory::Access;

// Builds a complete portable configuration with a flat transmission. mutable_flat() marks the flat
// member as present even though it sets no fields. The "incomplete" case further down shows that a
// configuration without its transmission is refused as not initialized.
qz::tsy::PortableSharedMemoryConfiguration Configuration(uint32_t value, uint64_t chunkSize, bool compress) {
    qz::tsy::PortableSharedMemoryConfiguration configuration;
    configuration.set_value(value);
    configuration.mutable_transmission()->set_max_chunk_size(chunkSize);
    configuration.mutable_transmission()->set_compress(compress);
    configuration.mutable_transmission()->mutable_flat();
    return configuration;
}

class SharedMemoryRequestTest : public ::testing::Test {
protected:
    // The HelloEvent wait makes sure the subscription already receives before a test runs. Without
    // it, the created, changed and deleted events the tests wait for could be published before the
    // subscriber sees anything.
    void SetUp() override {
        ASSERT_TRUE(server.Start({"-P", "0"})) << server.ReadStderr();
        client = std::make_unique<TestClient>(server.GetAddressText());
        events = std::make_unique<EventSubscriber>(client->GetContext(), client->GetServerEventAddress());
        ASSERT_TRUE(events->WaitUntilLive("qz.tsy.HelloEvent"));
    }

    // The accessor reaches the server through the client's pipe. The resizable flag is only what a
    // create asks for: an accessor that adopts an existing block reports the block's own flag.
    std::unique_ptr<SharedMemoryAccessor> Accessor(const std::string& name, bool resizable) {
        return std::make_unique<SharedMemoryAccessor>(client->GetPipe(), name, resizable);
    }

    // A failed request marks the test failed through EXPECT but still returns the default reply.
    // For a name the server does not know, the reply has exists false and empty names, size 0 and
    // resizable false.
    qz::tsy::FindServerSharedMemory::Reply Find(const std::string& name) {
        qz::tsy::FindServerSharedMemory request;
        request.set_name(name);
        qz::tsy::FindServerSharedMemory::Reply reply;
        EXPECT_TRUE(client->Request(request, reply));
        return reply;
    }

    // The first byte of the block, read under the lock.
    static char FirstByte(SharedMemoryAccessor& accessor) {
        // A read lock with a 1000 ms time-out. When it fails, '?' is returned instead of
        // dereferencing null, so the caller's comparison fails visibly.
        const char* bytes = static_cast<const char*>(accessor.Lock(Access::Read, 1000));
        EXPECT_NE(bytes, nullptr);
        char first = bytes != nullptr ? bytes[0] : '?';
        accessor.Unlock();
        return first;
    }

    TestServer server;
    std::unique_ptr<TestClient> client;
    std::unique_ptr<EventSubscriber> events;
};

TEST_F(SharedMemoryRequestTest, CreateAdoptResizeAndDeleteWithTheirEvents) {
    const std::string name = testsupport::UniqueName("frames");
    auto writer = Accessor(name, true);
    ASSERT_TRUE(writer->Create(4096));
    EXPECT_TRUE(writer->IsOpened());
    EXPECT_EQ(writer->GetSize(), 4096u);
    qz::tsy::ServerSharedMemoryCreatedEvent created;
    ASSERT_TRUE(events->WaitFor(created));
    EXPECT_EQ(created.name(), name);

    // A fresh block reads as zeros at generation 0.
    EXPECT_EQ(FirstByte(*writer), 0);
    // FillBlock returns the generation its write published. Generations start at 0 on a fresh
    // block and go up by one per announced write, so two fills give 1 and then 2.
    EXPECT_EQ(FillBlock(*writer, 'a'), 1u);
    EXPECT_EQ(FillBlock(*writer, 'b'), 2u);

    qz::tsy::FindServerSharedMemory::Reply found = Find(name);
    EXPECT_TRUE(found.exists());
    // A resizable block's objects are named after it with "_file" and a suffix. A fixed block uses
    // "_unknown" instead, as the RequestErrors test shows.
    EXPECT_EQ(found.memory_name(), name + "_file.mem");
    EXPECT_EQ(found.generation_name(), name + "_file.gen");
    EXPECT_EQ(found.mutex_name(), name + "_file.mux");
    EXPECT_EQ(found.size(), 4096u);
    EXPECT_TRUE(found.resizable());
    // No portable configuration was given on create, so the block reports not_portable.
    EXPECT_TRUE(found.not_portable());

    // A second client asking to create the same block adopts it.
    auto reader = Accessor(name, false);
    // This accessor asked for a fixed block, but the name exists, so Create adopts the writer's
    // resizable block and sees its bytes and generation.
    ASSERT_TRUE(reader->Create(4096));
    EXPECT_TRUE(reader->IsResizable());
    EXPECT_EQ(FirstByte(*reader), 'b');
    ASSERT_NE(reader->Lock(Access::Read, 1000), nullptr);
    EXPECT_EQ(reader->Generation(), 2u);
    // NextGeneration only reports the generation the next unlock would publish while the accessor
    // holds a writing lock. Under this read lock it gives 0.
    EXPECT_EQ(reader->NextGeneration(), 0u);  // not locked for writing
    reader->Unlock();

    // Resizing publishes the change, reopens at the new size and restarts the generations.
    ASSERT_TRUE(writer->Resize(3 * 4096 + 100));
    EXPECT_EQ(writer->GetSize(), 3u * 4096 + 100);
    qz::tsy::ServerSharedMemoryChangedEvent changed;
    ASSERT_TRUE(events->WaitFor(changed));
    EXPECT_EQ(changed.name(), name);
    EXPECT_EQ(changed.size(), 3u * 4096 + 100);
    EXPECT_TRUE(changed.resizable());
    EXPECT_TRUE(changed.not_portable());
    ASSERT_NE(writer->Lock(Access::ReadWrite, 1000), nullptr);
    EXPECT_EQ(writer->Generation(), 0u);
    writer->Unlock();
    EXPECT_EQ(FillBlock(*writer, 'c'), 1u);
    // Reset asks the server again for the block's names and size. Without it the reader would
    // still be mapped to the old 4096-byte block.
    ASSERT_TRUE(reader->Reset());
    EXPECT_EQ(reader->GetSize(), 3u * 4096 + 100);
    EXPECT_EQ(FirstByte(*reader), 'c');

    // A raw delete request, since the accessor is not used for deleting. Afterwards Find reports
    // the name as unknown, with default fields.
    qz::tsy::DeleteServerSharedMemory remove;
    remove.set_name(name);
    qz::tsy::DeleteServerSharedMemory::Reply removed;
    ASSERT_TRUE(client->Request(remove, removed));
    qz::tsy::ServerSharedMemoryDeletedEvent deleted;
    ASSERT_TRUE(events->WaitFor(deleted));
    EXPECT_EQ(deleted.name(), name);
    found = Find(name);
    EXPECT_FALSE(found.exists());
    EXPECT_TRUE(found.not_portable());
    EXPECT_EQ(found.memory_name(), "");
    EXPECT_EQ(found.size(), 0u);
    EXPECT_FALSE(found.resizable());
}

// Deleting a block leaves open accessors on their old objects, and a later create of the same name
// makes an unrelated block.
TEST_F(SharedMemoryRequestTest, ADeletedBlockStaysWithItsHoldersAndIsMadeAfreshOnTheNextCreate) {
    const std::string name = testsupport::UniqueName("deleted");
    auto holder = Accessor(name, false);
    ASSERT_TRUE(holder->Create(8192));
    EXPECT_EQ(FillBlock(*holder, 'x'), 1u);

    qz::tsy::DeleteServerSharedMemory remove;
    remove.set_name(name);
    qz::tsy::DeleteServerSharedMemory::Reply removed;
    ASSERT_TRUE(client->Request(remove, removed));
    // The holder keeps its mapping and its mutex.
    EXPECT_EQ(FirstByte(*holder), 'x');
    // The generation word also still works after the delete: the holder's second write publishes
    // 2.
    EXPECT_EQ(FillBlock(*holder, 'y'), 2u);

    // The name is free again: a new block, zeroed, not the one still held.
    auto fresh = Accessor(name, false);
    // The same name now gives a new, zeroed block at generation 0. The holder's lock succeeding
    // while `fresh` is locked shows the two blocks have separate mutexes.
    ASSERT_TRUE(fresh->Create(8192));
    EXPECT_EQ(FirstByte(*fresh), 0);
    ASSERT_NE(fresh->Lock(Access::ReadWrite, 1000), nullptr);
    EXPECT_EQ(fresh->Generation(), 0u);
    // The old holder's lock does not block the new block.
    ASSERT_NE(holder->Lock(Access::ReadWrite, 1000), nullptr);
    holder->Unlock(nullptr, qz::bd::BufferDescriptor(), 0, 0);
    fresh->Unlock();
    EXPECT_EQ(FirstByte(*holder), 'y');
}

TEST_F(SharedMemoryRequestTest, RequestErrors) {
    const std::string fixed = testsupport::UniqueName("fixed");
    const std::string missing = testsupport::UniqueName("missing");
    auto accessor = Accessor(fixed, false);
    ASSERT_TRUE(accessor->Create(4096));

    // These lambdas build raw requests for client->RequestError, so the server's own checks are
    // exercised rather than the accessor's.
    auto create = [](const std::string& name, uint64_t size, bool resizable) {
        qz::tsy::CreateServerSharedMemory request;
        request.set_name(name);
        request.set_size(size);
        request.set_resizable(resizable);
        return request;
    };
    auto resize = [](const std::string& name, uint64_t size) {
        qz::tsy::ResizeServerSharedMemory request;
        request.set_name(name);
        request.set_size(size);
        return request;
    };
    qz::tsy::DeleteServerSharedMemory deleteMissing;
    deleteMissing.set_name(missing);
    qz::tsy::GetPortableSharedMemoryConfiguration getMissing;
    getMissing.set_name(missing);
    qz::tsy::ClearPortableSharedMemoryConfiguration clearMissing;
    clearMissing.set_name(missing);
    qz::tsy::SetPortableSharedMemoryConfiguration setMissing;
    setMissing.set_name(missing);
    *setMissing.mutable_configuration() = Configuration(1, 4096, false);

    struct Case {
        const char* what;
        std::unique_ptr<google::protobuf::MessageLite> request;
        std::string error;
    };
    // Copies each request, whatever its message type, into a unique_ptr of that type, so the
    // single Case vector can hold them all through MessageLite.
    auto own = [](auto message) { return std::make_unique<decltype(message)>(message); };
    std::vector<Case> cases;
    // A raw create of an existing name is refused whatever its resizable flag. The accessor's
    // Create, by contrast, adopts such a block, as in the first test.
    cases.push_back({"existing name", own(create(fixed, 4096, false)), "shared memory handle already exists for " + fixed});
    cases.push_back({"existing name, other kind", own(create(fixed, 4096, true)),
                     "shared memory handle already exists for " + fixed});
    cases.push_back({"empty name", own(create("", 4096, false)), "invalid shared memory block name"});
    cases.push_back({"no bytes", own(create(missing, 0, false)),
                     "Shared memory block '" + missing + "' can't have a size of 0"});
    cases.push_back({"delete missing", own(deleteMissing), "no such shared memory handle " + missing});
    cases.push_back({"resize missing", own(resize(missing, 4096)), "no such shared memory block " + missing});
    // This error names the block's memory object, "_unknown.mem" for a fixed block, and not the
    // block itself.
    cases.push_back({"resize fixed", own(resize(fixed, 8192)),
                     "Shared memory block '" + fixed + "_unknown.mem' is not resizable"});
    cases.push_back({"get missing", own(getMissing), "no such shared memory block " + missing});
    cases.push_back({"set missing", own(setMissing), "no such shared memory block " + missing});
    cases.push_back({"clear missing", own(clearMissing), "no such shared memory block " + missing});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(client->RequestError(*c.request), c.error);
    }
    // More than the machine has: refused up front, as beyond the shared-memory limit, instead of
    // faulting whoever touches it.
    for (bool resizable : {false, true}) {
        // 1ull << 46 bytes is 64 TiB. The rfind(..., 0) == 0 test is a starts-with check on the
        // error prefix.
        const std::string error = client->RequestError(create(missing, 1ull << 46, resizable));
        EXPECT_EQ(error.rfind("shared memory refused: ", 0), 0u) << error;
    }
    // Nothing of the refused requests was created, and a fixed block accepts its own size.
    EXPECT_FALSE(Find(missing).exists());
    qz::tsy::ResizeServerSharedMemory::Reply same;
    // A resize of a fixed block to the size it already has is answered normally, with the same
    // size and object names.
    ASSERT_TRUE(client->Request(resize(fixed, 4096), same));
    EXPECT_EQ(same.size(), 4096u);
    EXPECT_EQ(same.memory_name(), fixed + "_unknown.mem");

    // A fixed-size accessor refuses to resize without asking.
    EXPECT_FALSE(accessor->Resize(8192));

    // The refused creates published nothing: the next created event is of the next block.
    const std::string next = testsupport::UniqueName("next");
    // The temporary accessor is destroyed at the end of this statement, after its create. The
    // first event still queued is the one for `fixed`, from the start of the test, since nothing
    // waited for it. The next one is `next`, so none of the refused creates published an event in
    // between.
    ASSERT_TRUE(Accessor(next, false)->Create(4096));
    qz::tsy::ServerSharedMemoryCreatedEvent created;
    ASSERT_TRUE(events->WaitFor(created));
    EXPECT_EQ(created.name(), fixed);
    ASSERT_TRUE(events->WaitFor(created));
    EXPECT_EQ(created.name(), next);
}

// Whether `text` is well-formed UTF-8 (shortest forms, no surrogates, nothing above U+10FFFF), as
// protobuf runtimes that check text fields require.
bool IsUtf8(const std::string& text) {
    // Walks the text one encoded character at a time. It returns false at the first lead byte that
    // cannot start a character, a sequence cut off by the end, or a bad continuation byte.
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF get length 0 and are refused. These are
        // continuation bytes, or leads that could only give overlong forms or values above
        // U+10FFFF.
        size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                                                        : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
        if (length == 0 || i + length > text.size()) {
            return false;
        }
        // 0x7F >> length keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for
        // three, 0x07 for four. For example, C3 A9 gives 0xC3 & 0x1F = 0x03, then (0x03 << 6) |
        // 0x29 = 0xE9.
        uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        // The smallest code point that needs each length; anything below it is an overlong form.
        // For example, E0 80 80 decodes to 0, which is below 0x800, so it is refused.
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
            return false;
        }
        i += length;
    }
    return true;
}

// Three characters times their byte counts in pads (2 + 3 + 4) times two kinds of block makes 18
// blocks, that is 54 object names.
TEST_F(SharedMemoryRequestTest, LongNamesOfManyByteCharactersGiveObjectNamesThatAreText) {
    // Names long enough to be shortened, of characters of two, three and four bytes; the padding
    // moves the cut through every byte of a character.
    const char* const characters[] = {"\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80"};
    int blocks = 0;
    int notText = 0;
    for (const char* character : characters) {
        for (size_t pad = 0; pad < std::strlen(character); ++pad) {
            for (bool resizable : {true, false}) {
                // Each pad of 0 to length - 1 bytes shifts where the shortening cut falls inside
                // the repeated multi-byte characters.
                std::string name = testsupport::UniqueName("text") + std::string(pad, 'p');
                while (name.size() < 300) {
                    name += character;
                }
                SCOPED_TRACE(std::to_string(std::strlen(character)) + " bytes, pad " + std::to_string(pad) +
                             (resizable ? ", resizable" : ", fixed"));
                auto writer = Accessor(name, resizable);
                ASSERT_TRUE(writer->Create(4096));
                ++blocks;
                const qz::tsy::FindServerSharedMemory::Reply found = Find(name);
                ASSERT_TRUE(found.exists());
                for (const std::string& objectName :
                     {found.memory_name(), found.generation_name(), found.mutex_name()}) {
                    EXPECT_LE(objectName.size(), 239u);
                    EXPECT_GT(objectName.size(), 230u);
                    // Bad names are counted instead of stopping the test, so every name is checked
                    // and the totals can be recorded below.
                    if (!IsUtf8(objectName)) {
                        ++notText;
                        ADD_FAILURE() << "not UTF-8: " << objectName;
                    }
                }
                // A second client opens the block by these names and sees the first one's bytes.
                EXPECT_EQ(FillBlock(*writer, 'u'), 1u);
                auto reader = Accessor(name, resizable);
                // This accessor never creates the block; Reset opens it by the names the server
                // reports.
                ASSERT_TRUE(reader->Reset());
                EXPECT_EQ(FirstByte(*reader), 'u');
            }
        }
    }
    // RecordProperty adds these counts to the test's XML report.
    RecordProperty("object_names", std::to_string(3 * blocks));
    RecordProperty("object_names_not_utf8", std::to_string(notText));
    EXPECT_EQ(notText, 0) << "of " << 3 * blocks << " object names";
}

TEST_F(SharedMemoryRequestTest, UnlockChecksItsRangeBeforeAnythingChanges) {
    const std::string name = testsupport::UniqueName("ranges");
    auto accessor = Accessor(name, false);
    ASSERT_TRUE(accessor->Create(4096));
    struct Case {
        uint64_t offset;
        uint64_t size;
        bool accepted;
    };
    // An accepted range needs offset <= 4096 and offset + size <= 4096, where kToEnd means up to
    // the block's end. For example, 1000 with kToEnd covers 3096 bytes, while 4097 is refused even
    // with size 0 or kToEnd.
    const Case cases[] = {
        {0, 4096, true},
        {4096, 0, true},
        {1000, SharedMemoryAccessor::kToEnd, true},
        {4097, 0, false},
        {4097, SharedMemoryAccessor::kToEnd, false},
        {1, 4096, false},
        {2, UINT64_MAX - 1, false},  // offset + size wraps around
    };
    uint64_t generation = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " + " + std::to_string(c.size));
        // Each case takes a fresh writing lock before its unlock with a range.
        ASSERT_NE(accessor->Lock(Access::Write, 1000), nullptr);
        EXPECT_EQ(accessor->Unlock(nullptr, qz::bd::BufferDescriptor(), c.offset, c.size), c.accepted);
        // A refused range keeps the lock and leaves the generation alone.
        EXPECT_EQ(accessor->IsLocked(), !c.accepted);
        // After an accepted unlock the lock is gone, so it is taken again just to read the
        // generation. A refused unlock still holds the lock, so the generation is read directly.
        if (c.accepted) {
            ++generation;
            ASSERT_NE(accessor->Lock(Access::Write, 1000), nullptr);
        }
        EXPECT_EQ(accessor->Generation(), generation);
        // A plain Unlock releases the lock without publishing a generation.
        accessor->Unlock();
    }

    // Reading locks cannot announce a write, and a held lock keeps its access.
    ASSERT_NE(accessor->Lock(Access::Read, 1000), nullptr);
    EXPECT_EQ(accessor->Lock(Access::ReadWrite, 1000), nullptr);
    EXPECT_NE(accessor->Lock(Access::Read, 1000), nullptr);
    EXPECT_FALSE(accessor->Unlock(nullptr, qz::bd::BufferDescriptor(), 0, 10));
    EXPECT_TRUE(accessor->IsLocked());
    EXPECT_EQ(accessor->Generation(), generation);
    EXPECT_TRUE(accessor->Unlock());
    // One Unlock released the lock even though Lock succeeded twice, so the second read lock did
    // not nest. A further Unlock finds nothing held and returns false.
    EXPECT_FALSE(accessor->Unlock());
}

TEST_F(SharedMemoryRequestTest, LocksWaitForTheMutexAndForGenerationsWithinTheirTimeOut) {
    const std::string name = testsupport::UniqueName("waits");
    auto writer = Accessor(name, false);
    qz::tsy::PortableSharedMemoryConfiguration configuration = Configuration(7, 65536, true);
    // The generation waits below need a portable configuration, as the end of this test shows, so
    // the block is created with one.
    ASSERT_TRUE(writer->Create(4096, &configuration));
    ASSERT_TRUE(writer->IsPortable());
    auto reader = Accessor(name, false);
    ASSERT_TRUE(reader->Reset());
    ASSERT_TRUE(reader->IsPortable());

    // A plain lock that does not get the mutex gives nothing, within its time-out.
    ASSERT_NE(writer->Lock(Access::ReadWrite, 1000), nullptr);
    bool timedOut = false;
    auto start = std::chrono::steady_clock::now();
    // The mutex belongs to the thread that locked it, so another thread stands in for another
    // process.
    std::async(std::launch::async, [&] {
        // The timedOut output tells a time-out apart from other failures.
        EXPECT_EQ(reader->Lock(Access::Read, 200, &timedOut), nullptr);
    }).get();
    EXPECT_TRUE(timedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_FALSE(reader->IsLocked());
    writer->Unlock(nullptr, qz::bd::BufferDescriptor(), 0, 10);  // generation 1

    struct Case {
        const char* what;
        uint64_t wanted;
        int64_t timeoutMs;
        bool got;
        uint64_t seen;
    };
    // A wanted generation of 0 locks without waiting. Otherwise the lock is given only once the
    // generation word reaches `wanted`, and `seen` reports the word either way.
    const Case cases[] = {
        {"no generation wanted", 0, 0, true, 1},
        {"reached", 1, 0, true, 1},
        {"not yet, no time", 2, 0, false, 1},
        {"not yet", 5, 150, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t seen = 99;
        start = std::chrono::steady_clock::now();
        // This overload waits up to timeoutMs for the wanted generation and reports the word in
        // `seen`.
        void* bytes = reader->Lock(Access::Read, c.wanted, &seen, c.timeoutMs, &timedOut);
        EXPECT_EQ(bytes != nullptr, c.got);
        EXPECT_EQ(timedOut, !c.got);
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(reader->IsLocked(), c.got);
        // A failed wait lasts at least its time-out; a successful one has no lower bound.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(c.got ? 0 : c.timeoutMs));
        if (bytes != nullptr) {
            reader->Unlock();
        }
    }

    // A reader waiting without limit sees the generation once the writer gets there, even when
    // the writer skips past it.
    auto waiting = std::async(std::launch::async, [&] {
        uint64_t seen = 0;
        bool late = false;
        void* bytes = reader->Lock(Access::Read, 2, &seen, SharedMemoryAccessor::kNoTimeout, &late);
        if (bytes != nullptr) {
            reader->Unlock();
        }
        return std::make_pair(bytes != nullptr, seen);
    });
    ASSERT_NE(writer->Lock(Access::Write, 1000), nullptr);
    writer->Unlock(nullptr, qz::bd::BufferDescriptor(), 0, 10);
    ASSERT_NE(writer->Lock(Access::Write, 1000), nullptr);
    writer->Unlock(nullptr, qz::bd::BufferDescriptor(), 0, 10);
    auto result = waiting.get();
    EXPECT_TRUE(result.first);
    EXPECT_GE(result.second, 2u);

    // Without a portable configuration a wanted generation is not waited for.
    ASSERT_TRUE(writer->SetConfiguration(nullptr));
    ASSERT_TRUE(reader->Reset());
    EXPECT_FALSE(reader->IsPortable());
    uint64_t seen = 0;
    // Generation 100 is never reached, yet the lock comes at once. Seen is 3, after the three
    // writes published so far.
    EXPECT_NE(reader->Lock(Access::Read, 100, &seen, 0, &timedOut), nullptr);
    EXPECT_EQ(seen, 3u);
    reader->Unlock();
}

TEST_F(SharedMemoryRequestTest, PortableConfigurationsAreSetReadReplacedAndCleared) {
    const std::string name = testsupport::UniqueName("portable");
    auto accessor = Accessor(name, true);
    ASSERT_TRUE(accessor->Create(4096));
    qz::tsy::ServerSharedMemoryCreatedEvent created;
    ASSERT_TRUE(events->WaitFor(created));

    qz::tsy::PortableSharedMemoryConfiguration read;
    // With no configuration set, GetConfiguration fails and leaves `read` without a transmission.
    EXPECT_FALSE(accessor->GetConfiguration(read));
    EXPECT_FALSE(read.has_transmission());

    const auto first = Configuration(1, 4096, false);
    // A chunk size of exactly 64 MiB is the upper bound and is accepted.
    const auto second = Configuration(2, 64ull * 1024 * 1024, true);
    for (const auto* configuration : {&first, &second}) {
        ASSERT_TRUE(accessor->SetConfiguration(configuration));
        qz::tsy::ServerSharedMemoryChangedEvent changed;
        ASSERT_TRUE(events->WaitFor(changed));
        EXPECT_EQ(changed.name(), name);
        ASSERT_TRUE(changed.has_configuration());
        // Configurations are compared by their serialized bytes.
        EXPECT_EQ(changed.configuration().SerializeAsString(), configuration->SerializeAsString());
        ASSERT_TRUE(accessor->GetConfiguration(read));
        EXPECT_EQ(read.SerializeAsString(), configuration->SerializeAsString());
        EXPECT_TRUE(Find(name).has_configuration());
    }

    // Refused configurations leave the previous one in place.
    qz::tsy::PortableSharedMemoryConfiguration noTransmission;
    noTransmission.set_value(3);
    struct Case {
        const char* what;
        qz::tsy::PortableSharedMemoryConfiguration configuration;
        std::string error;
    };
    const Case cases[] = {
        {"chunk size 0", Configuration(3, 0, false), "PortableSharedMemoryConfiguration max_chunk_size 0 is outside 1 to 67108864"},
        {"chunk size above 64 MiB", Configuration(3, 64ull * 1024 * 1024 + 1, false),
         "PortableSharedMemoryConfiguration max_chunk_size 67108865 is outside 1 to 67108864"},
        {"incomplete", noTransmission, "PortableSharedMemoryConfiguration is not initialized"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qz::tsy::SetPortableSharedMemoryConfiguration request;
        request.set_name(name);
        *request.mutable_configuration() = c.configuration;
        // Sent as it is: the server decodes leniently.
        std::unique_ptr<AMessage> answer = client->ExchangeRaw(request.GetTypeName(), request.SerializePartialAsString());
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(client->ErrorText(answer.get()), c.error);
        ASSERT_TRUE(accessor->GetConfiguration(read));
        EXPECT_EQ(read.SerializeAsString(), second.SerializeAsString());
    }
    // A request without any configuration is refused the same way.
    qz::tsy::SetPortableSharedMemoryConfiguration bare;
    bare.set_name(name);
    std::unique_ptr<AMessage> answer = client->ExchangeRaw(bare.GetTypeName(), bare.SerializePartialAsString());
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(client->ErrorText(answer.get()), "PortableSharedMemoryConfiguration is not initialized");

    // Passing null clears the configuration, and the changed event reports not_portable.
    ASSERT_TRUE(accessor->SetConfiguration(nullptr));
    qz::tsy::ServerSharedMemoryChangedEvent changed;
    ASSERT_TRUE(events->WaitFor(changed));
    EXPECT_TRUE(changed.not_portable());
    EXPECT_FALSE(accessor->GetConfiguration(read));
    EXPECT_FALSE(accessor->IsPortable());
    qz::tsy::GetPortableSharedMemoryConfiguration get;
    get.set_name(name);
    qz::tsy::GetPortableSharedMemoryConfiguration::NotPortable notPortable;
    // For a block without a configuration the server answers Get with a NotPortable reply instead
    // of an error.
    EXPECT_TRUE(client->Request(get, notPortable));

    // Creating an existing block asks for a configuration only when one is given.
    auto adopter = Accessor(name, true);
    // Adopting with a configuration sets it and publishes a changed event. The plain create that
    // follows leaves it in place, with value 1.
    ASSERT_TRUE(adopter->Create(4096, &first));
    ASSERT_TRUE(events->WaitFor(changed));
    EXPECT_TRUE(changed.has_configuration());
    auto plain = Accessor(name, true);
    ASSERT_TRUE(plain->Create(4096));
    EXPECT_TRUE(plain->IsPortable());
    EXPECT_TRUE(accessor->GetConfiguration(read));
    EXPECT_EQ(read.value(), 1u);
}

}  // namespace
