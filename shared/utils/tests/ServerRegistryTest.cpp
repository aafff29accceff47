/*
 * Exercises ServerRegistry, a list of server descriptors kept as tab-separated text lines in a
 * named shared block, with a shared mutex named after the registry plus ".mutex" and a backing
 * object named after it plus ".memory". The helpers build descriptors and read the block back
 * either as a list or as raw text. Most tests use a private registry with a unique name. Others
 * fork processes or relaunch the test binary to run against the same name at once. Tests that
 * relaunch check SecondProcess::Role first: in the relaunched copy they run PlaySecondProcess and
 * leave with its result as exit code, so one test body holds both sides.
 */
#include "ServerRegistry.h"

#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ForkedResult.h"
#include "LogCapture.h"
#include "SecondProcess.h"
#include "SharedMemoryPosix.h"
#include "SystemInfo.h"
#include "TestSupport.h"


using utilstest::SecondProcess;

namespace {

// A long timeout for every registry call that should succeed; only the tests that pass 0 or 20
// expect a call to time out.
const uint64_t kTimeout = 5000;

// Builds a plain SOCKET address on localhost; Socket(17975) prints as "SOCKET:localhost:17975", as
// the format test checks.
MessageAddress Socket(int port) { return MessageAddress(MessageAddressKind::SOCKET, "localhost:" + std::to_string(port)); }

// The descriptor uses port for its address, port + 1 for heartbeats and port + 2 for memory
// events, so Server("a", 1000) uses 1000, 1001 and 1002.
ServerDescriptor Server(const std::string& name, int port, uint32_t pid = 4242) {
    // The constructor takes protocol, minimum protocol and then pid, which is not the order of the
    // fields in a registry line. Both protocols are 12 here.
    return ServerDescriptor(name, Socket(port), 12, 12, pid, Socket(port + 1), Socket(port + 2));
}

// EXPECT rather than ASSERT records a failed read but still hands back whatever entries were
// filled in before the failure.
std::vector<ServerDescriptor> Read(ServerRegistry& registry) {
    std::vector<ServerDescriptor> servers;
    EXPECT_TRUE(registry.ReadServers(servers, kTimeout));
    return servers;
}

// Gives the raw block text, so a test can compare it byte for byte before and after an operation
// that must not write.
std::string Text(ServerRegistry& registry) {
    std::string text;
    EXPECT_TRUE(registry.ReadRegistry(text, kTimeout));
    return text;
}

// Reduces descriptors to names so that tests can compare which entries are present and in what
// order.
std::vector<std::string> Names(const std::vector<ServerDescriptor>& servers) {
    std::vector<std::string> names;
    for (const ServerDescriptor& server : servers) {
        names.push_back(server.name);
    }
    return names;
}

// The second process's part: works on the registry named by the test and follows its commands.
int PlaySecondProcess() {
    // The test passes the registry name under the key "registry". The "hold" role uses it to build
    // the mutex name, and the "register" role checks it against the registry it finds.
    std::string name = SecondProcess::Argument("registry");
    // Each failing step returns its own exit code (2, 3 or 4), so the exit code the test gets from
    // Wait shows which step failed.
    if (SecondProcess::Role() == "register") {
        // Reaches the registry the way every program does, named through the environment.
        ServerRegistry& registry = GetServerRegistry();
        // Registers under this process's own pid, so the test can match the entry against
        // SecondProcess::GetPid.
        if (registry.GetName() != name || !registry.RegisterServer(Server("child", 7000, getpid()), kTimeout)) {
            return 2;
        }
        // The test removes this entry after this report and before it sends "read", which is why
        // it expects "0" as the count.
        SecondProcess::Report("registered");
        if (SecondProcess::ReceiveCommand() != "read") {
            return 3;
        }
        std::vector<ServerDescriptor> servers;
        // ReceiveCommand gives an empty string once its deadline passes, so a test that never
        // sends "exit" gets exit code 4 rather than a process that hangs.
        SecondProcess::Report(registry.ReadServers(servers, kTimeout) ? std::to_string(servers.size()) : "failed");
        return SecondProcess::ReceiveCommand() == "exit" ? 0 : 4;
    }
    // "hold": keeps the registry mutex locked until told otherwise.
    SharedMutex mutex(name + ".mutex");
    // Create opens or makes the same mutex object that the registry named by the test uses, and
    // Lock takes it for as long as the commands allow.
    if (!mutex.Create() || !mutex.Lock()) {
        return 2;
    }
    // "locked" is sent only after Lock has succeeded, so when the test receives it, the registry
    // calls it makes next find the mutex held.
    SecondProcess::Report("locked");
    // Answers each "unlock" and keeps waiting. Any other command ends the process, including the
    // empty string that a timeout yields, but only "exit" gives 0.
    for (;;) {
        std::string command = SecondProcess::ReceiveCommand();
        if (command == "unlock") {
            SecondProcess::Report(mutex.Unlock() ? "unlocked" : "failed");
        } else {
            return command == "exit" ? 0 : 3;
        }
    }
}

// Sets or unsets an environment variable for one scope and puts back its earlier state when the
// scope ends. A null value unsets the variable, while "" sets it to the empty string.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        // hadValue_ keeps "unset" apart from "set but empty", so the destructor brings back
        // exactly the state it found.
        hadValue_ = old != nullptr;
        // The old value is copied into a std::string because the pointer from getenv is not
        // promised to stay valid after setenv changes the same variable.
        oldValue_ = hadValue_ ? old : "";
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // Restores in the opposite direction: the variable is set again if it had a value before,
    // otherwise it is removed.
    ~ScopedVariable() {
        if (hadValue_) {
            setenv(name_.c_str(), oldValue_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }

private:
    std::string name_;
    bool hadValue_;
    std::string oldValue_;
};

}  // namespace

// Pins the line format: name, address, pid, heartbeat address, memory-event address, protocol,
// then minimum protocol, separated by tabs and ended by a line feed.
TEST(ServerRegistry, LinesHoldSevenTabSeparatedFields) {
    ServerDescriptor main("main", Socket(17975), 12, 11, 4242, Socket(17976),
                          MessageAddress(MessageAddressKind::IPC, "mem", "events"));
    std::string line = "main\tSOCKET:localhost:17975\t4242\tSOCKET:localhost:17976\tIPC:mem?events\t12\t11\n";
    // SerializeRegistry is static, and an empty list gives an empty string, not a lone line feed.
    EXPECT_EQ(line, ServerRegistry::SerializeRegistry({main}));
    EXPECT_EQ("", ServerRegistry::SerializeRegistry({}));

    // DeserializeRegistry is a member, so a private registry with a unique name is made just to
    // call it.
    auto registry = MakePrivateServerRegistry(testsupport::UniqueName("format"));
    std::vector<ServerDescriptor> servers;
    // Two copies of the line must give two equal entries, so a line feed really ends an entry.
    ASSERT_TRUE(registry->DeserializeRegistry(line + line, servers));
    ASSERT_EQ(2u, servers.size());
    EXPECT_EQ(main, servers[0]);

    // The stream form leaves out the name and lists the protocols last.
    std::ostringstream display;
    display << main;
    EXPECT_EQ("ServerDescriptor: address=SOCKET:localhost:17975; heartbeatAddress=SOCKET:localhost:17976; "
              "memoryEventAddress=IPC:mem?events; pid=4242; protocol=12; minimumProtocol=11",
              display.str());
}

// Each case fixes the return value, the number of entries kept and, for failures, one log message.
// The parser ignores an eighth field, a trailing tab and text after the pid's digits, but it
// rejects a line with only six fields.
TEST(ServerRegistry, DeserializeAcceptsOnlyWholeEntries) {
    // A line with all seven fields. The cases add to it or change one field of the same layout.
    const std::string good = "a\tSOCKET:h:1\t7\tSOCKET:h:2\tSOCKET:h:3\t12\t12";
    struct Case {
        const char* what;
        std::string text;
        bool result;
        size_t entries;
        const char* message;  // logged on failure
    };
    // In "bad line between good ones", the result is false but one entry is kept: lines before the
    // bad one stay, and the bad one and those after it are dropped.
    const Case cases[] = {
        {"empty", "", true, 0, nullptr},
        {"line feeds only", "\n\n\n", true, 0, nullptr},
        {"last line without line feed", good, true, 1, nullptr},
        {"empty lines between", "\n" + good + "\n\n" + good + "\n", true, 2, nullptr},
        {"a trailing tab", good + "\t\n", true, 1, nullptr},
        {"an eighth field", good + "\textra\n", true, 1, nullptr},
        {"pid with letters after the digits", "a\tSOCKET:h:1\t12abc\tSOCKET:h:2\tSOCKET:h:3\t12\t12", true, 1, nullptr},
        {"six fields", "a\tSOCKET:h:1\t7\tSOCKET:h:2\tSOCKET:h:3\t12\n", false, 0, "unexpected syntax in line"},
        {"six fields and a trailing tab", "a\tSOCKET:h:1\t7\tSOCKET:h:2\tSOCKET:h:3\t12\t\n", false, 0,
         "unexpected syntax in line"},
        {"address without kind", "a\tlocalhost:17975\t7\tSOCKET:h:2\tSOCKET:h:3\t12\t12", false, 0,
         "unparseable line"},
        {"empty protocol", "a\tSOCKET:h:1\t7\tSOCKET:h:2\tSOCKET:h:3\t\t12", false, 0, "unparseable line"},
        {"empty name", "\tSOCKET:h:1\t7\tSOCKET:h:2\tSOCKET:h:3\t12\t12", false, 0, "unparseable line"},
        {"pid out of range", "a\tSOCKET:h:1\t99999999999\tSOCKET:h:2\tSOCKET:h:3\t12\t12", false, 0,
         "unparseable line"},
        {"NONE memory-event address", "a\tSOCKET:h:1\t7\tSOCKET:h:2\tNONE:x\t12\t12", false, 0, "unparseable line"},
        {"bad line between good ones", good + "\n" + "bad\n" + good + "\n", false, 1, "unexpected syntax"},
    };
    // Each case gets a new registry and log capture, so message counts don't carry over from one
    // case to the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto registry = MakePrivateServerRegistry(testsupport::UniqueName("parse"));
        LogCapture log;
        std::vector<ServerDescriptor> servers;
        EXPECT_EQ(c.result, registry->DeserializeRegistry(c.text, servers));
        EXPECT_EQ(c.entries, servers.size());
        if (c.message != nullptr) {
            // Exactly one log line is expected, so a parser that reported the same line twice
            // would fail the case.
            EXPECT_EQ(1, log.Count(c.message));
        }
    }
    std::vector<ServerDescriptor> servers;
    auto registry = MakePrivateServerRegistry(testsupport::UniqueName("parse"));
    // Numbers are read leniently: a pid of -1 is accepted and wraps to 4294967295 (2^32 - 1), and
    // a protocol may start with a space or a plus sign.
    ASSERT_TRUE(registry->DeserializeRegistry("a\tSOCKET:h:1\t-1\tSOCKET:h:2\tSOCKET:h:3\t 12\t+12", servers));
    EXPECT_EQ(4294967295u, servers[0].pid);
    EXPECT_EQ(12, servers[0].protocol);
    EXPECT_EQ(12, servers[0].minimumProtocol);
}

// Registration keeps the order of first registration, and a later descriptor with a known name
// takes over that entry's place.
TEST(ServerRegistry, RegisterFindAndRemove) {
    auto registry = MakePrivateServerRegistry(testsupport::UniqueName("registry"));
    // A block that nothing has written to reads back as an empty list, not as a failure.
    EXPECT_TRUE(Read(*registry).empty()) << "a new block is an empty registry";
    ASSERT_TRUE(registry->RegisterServer(Server("a", 1000), kTimeout));
    ASSERT_TRUE(registry->RegisterServer(Server("b", 2000), kTimeout));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), Names(Read(*registry)));

    // The same name at a new address replaces the entry in place.
    ASSERT_TRUE(registry->RegisterServer(Server("a", 3000), kTimeout));
    std::vector<ServerDescriptor> servers = Read(*registry);
    ASSERT_EQ(2u, servers.size());
    // The replaced entry stays at index 0, ahead of "b", instead of moving to the end.
    EXPECT_EQ(Server("a", 3000), servers[0]);

    // A name matching the first entry and an address matching the second replaces the first only.
    ServerDescriptor both = Server("a", 2000);
    // This descriptor matches entry "a" by name and entry "b" by address 2000. Only the name match
    // is replaced, which leaves two entries sharing address 2000.
    ASSERT_TRUE(registry->RegisterServer(both, kTimeout));
    servers = Read(*registry);
    ASSERT_EQ(2u, servers.size());
    EXPECT_EQ(both, servers[0]);
    EXPECT_EQ(Server("b", 2000), servers[1]);

    ServerDescriptor found;
    EXPECT_TRUE(registry->FindServerByName("b", found, kTimeout));
    EXPECT_EQ(Server("b", 2000), found);
    EXPECT_FALSE(registry->FindServerByName("B", found, kTimeout)) << "names match exactly";
    // Both entries now have address 2000, and the search gives the first one in list order.
    EXPECT_TRUE(registry->FindServerByAddress(Socket(2000), found, kTimeout));
    EXPECT_EQ("a", found.name) << "the first entry with that address";
    EXPECT_FALSE(registry->FindServerByAddress(Socket(9999), found, kTimeout));
    // An address with a logical name does not match the plain address, and the empty address
    // matches no entry.
    EXPECT_FALSE(registry->FindServerByAddress(Socket(2000).WithLogicalName("x"), found, kTimeout));
    EXPECT_FALSE(registry->FindServerByAddress(MessageAddress(), found, kTimeout));

    std::string before = Text(*registry);
    // No entry is named "nobody", so RemoveServer gives false and leaves the block text as it was.
    EXPECT_FALSE(registry->RemoveServer(Server("nobody", 9000), kTimeout));
    EXPECT_EQ(before, Text(*registry)) << "nothing written";
    // Removal goes by name: address 9000 is not in the list, yet entry "a" is removed.
    EXPECT_TRUE(registry->RemoveServer(Server("a", 9000), kTimeout));
    EXPECT_EQ((std::vector<std::string>{"b"}), Names(Read(*registry)));

    // The list lives in the block, not in the object: another object of the name sees it.
    auto again = MakePrivateServerRegistry(registry->GetName());
    EXPECT_EQ((std::vector<std::string>{"b"}), Names(Read(*again)));
    EXPECT_TRUE(registry->RewriteRegistry({}, kTimeout));
    EXPECT_TRUE(Read(*again).empty());
}

// Descriptors that RegisterServer refuses with a log message. If RewriteRegistry gets one, it
// drops it with a warning when a reader could not parse the line back; otherwise it writes it.
TEST(ServerRegistry, RefusesEntriesNoReaderCouldParse) {
    auto registry = MakePrivateServerRegistry(testsupport::UniqueName("refuse"));
    ASSERT_TRUE(registry->RegisterServer(Server("kept", 1000), kTimeout));
    const std::string before = Text(*registry);

    struct Case {
        const char* what;
        ServerDescriptor descriptor;
        const char* message;
        bool unreadable;  // no reader could parse it back, so a rewrite drops it with a warning
    };
    // Each descriptor below is a valid Server with exactly one field spoiled, so each case tests
    // one refusal rule.
    ServerDescriptor logical = Server("x", 2000);
    logical.address = logical.address.WithLogicalName("name");
    ServerDescriptor noHeartbeat = Server("x", 2000);
    noHeartbeat.heartbeatAddress = MessageAddress();
    ServerDescriptor noMemoryEvents = Server("x", 2000);
    noMemoryEvents.memoryEventAddress = MessageAddress();
    ServerDescriptor tabInAddress = Server("x", 2000);
    tabInAddress.address = MessageAddress(MessageAddressKind::SOCKET, "local\thost:1");
    // The logical-address case is refused on registration but is still written by a rewrite, so
    // its unreadable flag is false.
    const Case cases[] = {
        {"logical address", logical, "must use AMessagePipeProvider::Resolve first on SOCKET:localhost:2000?name",
         false},
        {"empty heartbeat address", noHeartbeat, "Failed to use empty MessageAddress", true},
        {"empty memory-event address", noMemoryEvents, "refusing address", true},
        {"tab in an address", tabInAddress, "refusing address", true},
        {"empty name", Server("", 2000), "refusing server name", true},
        {"tab in the name", Server("a\tb", 2000), "refusing server name", true},
        {"line feed in the name", Server("a\nb", 2000), "refusing server name", true},
        {"carriage return in the name", Server("a\rb", 2000), "refusing server name", true},
        {"NUL in the name", Server(std::string("a\0b", 3), 2000), "refusing server name", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        // Each refusal must leave the block text unchanged and log exactly its own message once.
        EXPECT_FALSE(registry->RegisterServer(c.descriptor, kTimeout));
        EXPECT_EQ(1, log.Count(c.message));
        EXPECT_EQ(before, Text(*registry)) << "the block is untouched";
        // The rewrite reports success even when it drops the bad entry, because "kept" is still
        // written.
        EXPECT_TRUE(registry->RewriteRegistry({Server("kept", 1000), c.descriptor}, kTimeout));
        EXPECT_EQ(c.unreadable ? 1 : 0, log.Count("dropping registry entry of server"));
        if (c.unreadable) {
            EXPECT_EQ(before, Text(*registry)) << "only the entries that can be read back";
        } else {
            // The logical entry did reach the block, so the original text is written back to keep
            // "before" valid for the next case.
            ASSERT_TRUE(registry->WriteRegistry(before, kTimeout));
        }
    }
}

TEST(ServerRegistry, EntryThatCannotBeWrittenBackIsDroppedAndBlocksNothing) {
    // Readers take a carriage return inside a name; writers refuse it. Such an entry, written by
    // another program, must not stop every later registration and purge.
    auto registry = MakePrivateServerRegistry(testsupport::UniqueName("carriage"));
    // odd.substr(3) is the "odd" line without its name. Putting "od\rd" in front gives a line that
    // differs only by a carriage return inside the name.
    const std::string odd = ServerRegistry::SerializeRegistry({Server("odd", 1000)});
    const std::string text = ServerRegistry::SerializeRegistry({Server("first", 2000)}) + "od\rd" + odd.substr(3) +
                             ServerRegistry::SerializeRegistry({Server("last", 3000)});
    ASSERT_TRUE(registry->WriteRegistry(text, kTimeout));
    // Readers accept the carriage return, so three entries come back in file order.
    ASSERT_EQ((std::vector<std::string>{"first", "od\rd", "last"}), Names(Read(*registry)));

    LogCapture log;
    // Registration rewrites the list, drops the entry it cannot write back (logged once, with the
    // carriage return shown as \x0d) and still succeeds, adding "new" at the end.
    EXPECT_TRUE(registry->RegisterServer(Server("new", 4000), kTimeout));
    EXPECT_EQ(1, log.Count("dropping registry entry of server 'od\\x0dd' that cannot be written back"));
    EXPECT_EQ((std::vector<std::string>{"first", "last", "new"}), Names(Read(*registry)));
    // Removal also rewrites the list, and with the odd entry gone it has nothing left to drop.
    EXPECT_TRUE(registry->RemoveServer(Server("first", 2000), kTimeout));
    EXPECT_EQ((std::vector<std::string>{"last", "new"}), Names(Read(*registry)));
}

TEST(ServerRegistry, ProcessesRacingToOpenANewRegistryAllGetIt) {
    // Rounds of processes that open the same new registry at the same moment; each must be able
    // to register (a process that found the backing file before its creator gave it its length
    // used to run without a registry for good).
    const int kRounds = 25;
    // Eight processes over 25 rounds give 200 registrations; without counts those that reported
    // anything other than "registered".
    const int kProcesses = 8;
    int without = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::string name = testsupport::UniqueName("race");
        // Each child builds its own ServerRegistry on the round's new name, so one of them makes
        // the backing object while the others may open it at that moment.
        for (const std::string& outcome : utilstest::ForkedResults(kProcesses, [&](int i) {
                 ServerRegistry registry(name);
                 return std::string(
                     registry.RegisterServer(Server("racer-" + std::to_string(i), 5000 + 10 * i, getpid()), kTimeout)
                         ? "registered"
                         : "not registered");
             })) {
            // Any failure counts, including a child that gave no string at all.
            without += outcome != "registered" ? 1 : 0;
        }
        // Deletes the round's backing object by the same name + ".memory" that the registry uses,
        // so no file is left behind.
        SharedMemoryPosix(name + ".memory", ServerRegistry::kBlockSize, SharedMemory::Type::FILE).Delete();
    }
    EXPECT_EQ(0, without) << "of " << kRounds * kProcesses << " processes";
}

TEST(ServerRegistry, ProcessesUpdatingAtOnceLoseNothing) {
    // Processes registering, checking and removing their own entries on one registry at the same
    // time: an update that let another process write between its read and its write would bring
    // back an entry just removed, or drop one just added.
    const int kProcesses = 8;
    // Each child runs 300 rounds of four calls: find, register, find, remove.
    const int kRounds = 300;
    const std::string name = testsupport::UniqueName("storm");
    auto registry = MakePrivateServerRegistry(name);
    // Each child reports its three counts as "lost undone failed", and the parent adds them up.
    const std::vector<std::string> outcomes = utilstest::ForkedResults(kProcesses, [&](int i) {
        ServerRegistry own(name);
        const ServerDescriptor me = Server("storm-" + std::to_string(i), 5000 + 10 * i, getpid());
        int lostRegistrations = 0;
        int undoneRemovals = 0;
        int failedCalls = 0;
        ServerDescriptor found;
        for (int round = 0; round < kRounds; ++round) {
            // The entry was removed at the end of the round before (the first round has none), so
            // finding it means another process wrote back a stale list.
            if (own.FindServerByName(me.name, found, kTimeout)) {
                ++undoneRemovals;  // removed in the round before, and back again
            }
            if (!own.RegisterServer(me, kTimeout)) {
                ++failedCalls;
            }
            // Missing just after our own registration means another process's write erased it.
            if (!own.FindServerByName(me.name, found, kTimeout)) {
                ++lostRegistrations;
            }
            if (!own.RemoveServer(me, kTimeout)) {
                ++failedCalls;
            }
        }
        return std::to_string(lostRegistrations) + " " + std::to_string(undoneRemovals) + " " +
               std::to_string(failedCalls);
    });
    int lostRegistrations = 0;
    int undoneRemovals = 0;
    int failedCalls = 0;
    int reports = 0;
    // A report that does not parse as three integers is skipped, and the reports check below then
    // catches it.
    for (const std::string& outcome : outcomes) {
        std::istringstream line(outcome);
        int lost, undone, failed;
        if (line >> lost >> undone >> failed) {
            lostRegistrations += lost;
            undoneRemovals += undone;
            failedCalls += failed;
            ++reports;
        }
    }
    EXPECT_EQ(kProcesses, reports);
    EXPECT_EQ(0, lostRegistrations) << "of " << kProcesses * kRounds;
    EXPECT_EQ(0, undoneRemovals);
    EXPECT_EQ(0, failedCalls);
    // Every child removed its own entry last, so any name left is an entry that came back.
    EXPECT_EQ(std::vector<std::string>{}, Names(Read(*registry))) << "stale entries";
}

TEST(ServerRegistry, ShortBackingFileIsRepairedByTheNextProcess) {
    // A creator that died between making the backing file and giving it its length leaves it
    // short; the next process to open the registry repairs it and keeps what it holds.
    struct Case {
        // The length the backing file is cut to before the next process opens it.
        off_t length;
        std::vector<std::string> names;  // afterwards
    };
    // The "kept" line is 82 bytes (4 for the name, 3 addresses of 21, "4242", two "12", 6 tabs, 1
    // line feed), so a cut to 100 keeps it whole, while a cut to 0 loses it.
    const Case cases[] = {
        {0, {"new"}},
        {100, {"kept", "new"}},  // the first line (82 bytes) survived
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string name = testsupport::UniqueName("short");
        SharedMemoryPosix block(name + ".memory", ServerRegistry::kBlockSize, SharedMemory::Type::FILE);
        // The object is used only for its path and the final Delete. The path is asked for with
        // the page-rounded size, which is also the length the file is expected to get back.
        const std::string file = block.GetObjectPath(RoundUpToPageSize(ServerRegistry::kBlockSize));
        {
            // This registry is destroyed before the cut, so the file is shortened while no
            // registry in this process has it open.
            auto first = MakePrivateServerRegistry(name);
            ASSERT_TRUE(first->RegisterServer(Server("kept", 1000), kTimeout));
        }
        ASSERT_EQ(0, truncate(file.c_str(), c.length));

        auto registry = MakePrivateServerRegistry(name);
        // Opening the registry and registering must bring the file back to its full length and
        // keep the surviving line.
        EXPECT_TRUE(registry->RegisterServer(Server("new", 2000), kTimeout));
        struct stat status = {};
        ASSERT_EQ(0, stat(file.c_str(), &status));
        EXPECT_EQ(static_cast<off_t>(RoundUpToPageSize(ServerRegistry::kBlockSize)), status.st_size);
        EXPECT_EQ(c.names, Names(Read(*registry)));
        block.Delete();
    }
}

TEST(ServerRegistry, BackingFileCutShortWhileOpenIsReadWithoutFaultAndRestored) {
    // Someone shortens the backing file while registries have it open. Readers must not fault on
    // the pages that are gone; they read what is left, and the next registration restores the block.
    struct Case {
        off_t length;
        std::string afterCut;  // what a reader then sees
        std::vector<std::string> names;  // after a registration
    };
    const Case cases[] = {
        {0, "read: none", {"new"}},
        {100, "bad line: kept", {"kept", "new"}},  // the first line (82 bytes) survived
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string name = testsupport::UniqueName("cut");
        // The sequence runs through ForkedResult and is returned as one line of text, so one
        // comparison checks every step; a text in angle brackets names the step that failed.
        std::string outcome = utilstest::ForkedResult([&] {
            auto registry = MakePrivateServerRegistry(name);
            if (!registry->RegisterServer(Server("kept", 1000), kTimeout) ||
                !registry->RegisterServer(Server("gone", 2000), kTimeout)) {
                return std::string("<no registry>");
            }
            SharedMemoryPosix block(name + ".memory", ServerRegistry::kBlockSize, SharedMemory::Type::FILE);
            const std::string file = block.GetObjectPath(RoundUpToPageSize(ServerRegistry::kBlockSize));
            // The cut happens while this registry still has the block open, unlike the test above.
            if (truncate(file.c_str(), c.length) != 0) {
                return std::string("<no truncate>");
            }
            std::vector<ServerDescriptor> servers;
            // For a cut to 0 the read succeeds with no entries. For 100 the second line is broken,
            // so ReadServers gives false with "kept" only.
            bool read = registry->ReadServers(servers, kTimeout);
            std::string result = std::string(read ? "read:" : "bad line:");
            for (const std::string& entry : Names(servers)) {
                result += " " + entry;
            }
            if (servers.empty()) {
                result += " none";
            }
            // The registration must restore the block's length and rewrite the list from what
            // could be read.
            if (!registry->RegisterServer(Server("new", 3000), kTimeout)) {
                return result + "; not registered";
            }
            struct stat status = {};
            stat(file.c_str(), &status);
            result += "; " + std::to_string(status.st_size) + " bytes;";
            for (const std::string& entry : Names(Read(*registry))) {
                result += " " + entry;
            }
            return result;
        });
        // The expected size is the page-rounded block size, the same in every case.
        std::string expected = c.afterCut + "; " + std::to_string(RoundUpToPageSize(ServerRegistry::kBlockSize)) +
                               " bytes;";
        for (const std::string& entry : c.names) {
            expected += " " + entry;
        }
        EXPECT_EQ(expected, outcome);
    }
}

TEST(ServerRegistry, BadLineIsReportedOnceAfterEachWrite) {
    auto registry = MakePrivateServerRegistry(testsupport::UniqueName("badline"));
    std::string first = ServerRegistry::SerializeRegistry({Server("first", 1000)});
    std::string last = ServerRegistry::SerializeRegistry({Server("last", 3000)});
    // The middle line has only two fields, so it is a bad line between two good ones.
    ASSERT_TRUE(registry->WriteRegistry(first + "first-bad\tline\n" + last, kTimeout));

    LogCapture log;
    std::vector<ServerDescriptor> servers;
    // A failed read still returns the entries before the bad line.
    EXPECT_FALSE(registry->ReadServers(servers, kTimeout));
    EXPECT_EQ((std::vector<std::string>{"first"}), Names(servers)) << "the lines before the bad one";
    EXPECT_FALSE(registry->ReadServers(servers, kTimeout));
    ServerDescriptor found;
    // FindServerByName reports not found rather than searching an incomplete list.
    EXPECT_FALSE(registry->FindServerByName("first", found, kTimeout)) << "a partly read list is not searched";
    // Two reads of unchanged text log the bad line only once.
    EXPECT_EQ(1, log.Count("first-bad")) << "reported once";

    std::string text = Text(*registry);
    // Writing the same text back counts as a write by this process, so the next read reports the
    // bad line again.
    ASSERT_TRUE(registry->WriteRegistry(text, kTimeout));
    EXPECT_FALSE(registry->ReadServers(servers, kTimeout));
    EXPECT_EQ(2, log.Count("first-bad")) << "reported again after this process wrote";

    // A registration rewrites from what was read: the bad line and those after it are dropped.
    EXPECT_TRUE(registry->RegisterServer(Server("new", 4000), kTimeout));
    EXPECT_EQ((std::vector<std::string>{"first", "new"}), Names(Read(*registry)));
}

TEST(ServerRegistry, OverlongListKeepsWholeLinesOnly) {
    auto registry = MakePrivateServerRegistry(testsupport::UniqueName("long"));
    std::vector<ServerDescriptor> servers;
    // Each line is 89 bytes for "server-0" to "server-9" and 90 from "server-10" on, giving 1790
    // bytes; the log expects 1791 needed, one more for the closing zero.
    for (int i = 0; i < 20; ++i) {
        servers.push_back(Server("server-" + std::to_string(i), 10000 + 10 * i));
    }
    std::string full = ServerRegistry::SerializeRegistry(servers);
    ASSERT_GT(full.size(), 1023u);

    LogCapture log;
    // Only whole lines that fit are written: 11 lines (10 × 89 + 90 = 980 bytes) fit within 1023,
    // a twelfth would make 1070, so nine entries are each logged as having no room.
    EXPECT_FALSE(registry->RewriteRegistry(servers, kTimeout)) << "not everything was written";
    EXPECT_EQ(1, log.Count("truncating Yarrowind Server registry (allocated = 1024; needed = " +
                           std::to_string(full.size() + 1) + ")"));
    std::string text = Text(*registry);
    EXPECT_LE(text.size(), 1023u);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ('\n', text.back());
    // The kept text must start the full text, so the cut falls between lines, never inside one.
    EXPECT_EQ(0u, full.find(text)) << "a prefix of whole lines";
    std::vector<ServerDescriptor> kept = Read(*registry);
    EXPECT_EQ(std::vector<ServerDescriptor>(servers.begin(), servers.begin() + kept.size()), kept);
    EXPECT_EQ(static_cast<int>(servers.size() - kept.size()), log.Count("no room for registry entry"));

    // Exactly 1023 bytes fit; the block keeps its closing zero.
    std::string fits(1022, 'x');
    fits += '\n';
    EXPECT_TRUE(registry->WriteRegistry(fits, kTimeout));
    EXPECT_EQ(fits, Text(*registry));
    // One more byte does not fit, so the write is refused as a whole and the block keeps the
    // earlier text.
    EXPECT_FALSE(registry->WriteRegistry(fits + "y", kTimeout));
    EXPECT_EQ(fits, Text(*registry));
}

TEST(ServerRegistry, ReadThatFailsIsNotAnEmptyRegistry) {
    // In the relaunched copy the test body plays the second process. _exit hands its result to
    // Wait and keeps the copy from running the rest of the test.
    if (!SecondProcess::Role().empty()) {
        _exit(PlaySecondProcess());
    }
    std::string name = testsupport::UniqueName("held");
    auto registry = MakePrivateServerRegistry(name);
    ASSERT_TRUE(registry->RegisterServer(Server("a", 1000), kTimeout));
    const std::string before = Text(*registry);

    SecondProcess other;
    // The second process takes the registry mutex and keeps it until it is told to unlock.
    ASSERT_TRUE(other.Start("hold", {{"registry", name}}));
    ASSERT_EQ("locked", other.Receive());
    std::vector<ServerDescriptor> servers;
    bool timedOut = false;
    // A timeout of 0 still makes one attempt, and the out-parameter tells a timeout apart from
    // other failures.
    EXPECT_FALSE(registry->ReadServers(servers, 0, &timedOut)) << "0 tries once";
    EXPECT_TRUE(timedOut);
    timedOut = false;
    // A registration that cannot read first must not write a list made from a failed read.
    EXPECT_FALSE(registry->RegisterServer(Server("b", 2000), 20, &timedOut));
    EXPECT_TRUE(timedOut);
    timedOut = false;
    EXPECT_FALSE(registry->RemoveServer(Server("a", 1000), 0, &timedOut));
    EXPECT_TRUE(timedOut);
    ASSERT_TRUE(other.Send("unlock"));
    ASSERT_EQ("unlocked", other.Receive());
    // Compared with the text from before the second process held the mutex: none of the timed-out
    // calls wrote anything.
    EXPECT_EQ(before, Text(*registry)) << "nothing was rewritten from the failed reads";
    ASSERT_TRUE(other.Send("exit"));
    EXPECT_EQ(0, other.Wait());

    // A registry that is shut down reads nothing and writes nothing, until it starts again.
    registry->Shutdown();
    EXPECT_FALSE(registry->ReadServers(servers, kTimeout));
    EXPECT_FALSE(registry->WriteRegistry("", kTimeout));
    EXPECT_FALSE(registry->RegisterServer(Server("b", 2000), kTimeout));
    registry->Initialize();
    EXPECT_EQ(before, Text(*registry));
}

TEST(ServerRegistry, RecoverGivesUpThisThreadsOwnershipAndRejoinsALiveMutex) {
    if (!SecondProcess::Role().empty()) {
        _exit(PlaySecondProcess());
    }
    std::string name = testsupport::UniqueName("recover");
    auto registry = MakePrivateServerRegistry(name);
    ASSERT_TRUE(registry->RegisterServer(Server("a", 1000), kTimeout));
    // A read with timeout 0 on a separate thread; it fails while this thread owns the mutex, since
    // ownership here is per thread.
    auto readsFromAnotherThread = [&] {
        bool read = false;
        std::thread reader([&] {
            std::vector<ServerDescriptor> servers;
            read = registry->ReadServers(servers, 0);
        });
        reader.join();
        return read;
    };

    // This thread holds the registry mutex (twice) through a handle of its own.
    SharedMutex stuck(name + ".mutex");
    // Open, not Create: this handle joins the mutex the registry already made.
    ASSERT_TRUE(stuck.Open());
    ASSERT_TRUE(stuck.Lock());
    // Taken twice, so a single unlock would not release the mutex; Recover must give up this
    // thread's ownership as a whole.
    ASSERT_TRUE(stuck.Lock());
    ASSERT_FALSE(readsFromAnotherThread());
    {
        LogCapture log(kLogLevelVerbose);
        // Recover succeeds without deleting the mutex, because the stuck handle still has it open.
        EXPECT_TRUE(registry->Recover());
        EXPECT_EQ(0, log.Count("Deleted server registry mutex")) << "still held open here";
    }
    EXPECT_TRUE(readsFromAnotherThread());
    stuck.Close();

    // Another process holding the mutex keeps it: Recover joins the same mutex again.
    SecondProcess other;
    ASSERT_TRUE(other.Start("hold", {{"registry", name}}));
    ASSERT_EQ("locked", other.Receive());
    // With a living process holding it, Recover keeps the same mutex, so the next read still times
    // out.
    EXPECT_TRUE(registry->Recover());
    bool timedOut = false;
    std::vector<ServerDescriptor> servers;
    EXPECT_FALSE(registry->ReadServers(servers, 0, &timedOut));
    EXPECT_TRUE(timedOut);
    // Kill sends SIGKILL and so leaves the mutex held by a dead process, which the read after it
    // must get past.
    other.Kill();
    EXPECT_EQ((std::vector<std::string>{"a"}), Names(Read(*registry))) << "a dead holder blocks nobody";

    // With no other holder the mutex is made anew.
    LogCapture log(kLogLevelVerbose);
    // Now nothing else holds the mutex, so Recover deletes and makes it again, logging this once
    // at verbose level.
    EXPECT_TRUE(registry->Recover());
    EXPECT_EQ(1, log.Count("Deleted server registry mutex"));
    EXPECT_EQ((std::vector<std::string>{"a"}), Names(Read(*registry)));
}

TEST(ServerRegistry, ProcessesShareTheRegistryNamedInTheEnvironment) {
    if (!SecondProcess::Role().empty()) {
        _exit(PlaySecondProcess());
    }
    std::string name = testsupport::UniqueName("shared");
    SecondProcess other;
    // The second process finds its registry only through kNameVariable in its environment. The
    // "registry" argument lets it check that this is the name the test chose.
    ASSERT_TRUE(other.Start("register", {{"registry", name}}, {{ServerRegistry::kNameVariable, name}}));
    ASSERT_EQ("registered", other.Receive());

    auto registry = MakePrivateServerRegistry(name);
    ServerDescriptor found;
    ASSERT_TRUE(registry->FindServerByName("child", found, kTimeout));
    // The entry carries the second process's own pid, as registered there.
    EXPECT_EQ(static_cast<uint32_t>(other.GetPid()), found.pid);
    EXPECT_TRUE(registry->FindServerByAddress(Socket(7000), found, kTimeout));
    // Removed here, so the second process then reads the list and reports a count of "0".
    EXPECT_TRUE(registry->RemoveServer(found, kTimeout));
    ASSERT_TRUE(other.Send("read"));
    EXPECT_EQ("0", other.Receive());
    ASSERT_TRUE(other.Send("exit"));
    EXPECT_EQ(0, other.Wait());
}

TEST(ServerRegistry, ProcessRegistryNameComesFromTheEnvironment) {
    {
        ScopedVariable variable(ServerRegistry::kNameVariable, "chosen");
        EXPECT_EQ("chosen", ServerRegistry::GetProcessRegistryName());
    }
    // A variable that is unset and one set to "" both give the default name.
    for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
        ScopedVariable variable(ServerRegistry::kNameVariable, unset);
        EXPECT_EQ("QZYRRegistry", ServerRegistry::GetProcessRegistryName());
    }
    // With no name given, the private registry's name ends with this process's pid.
    EXPECT_EQ("testYRRegistry." + std::to_string(getpid()), MakePrivateServerRegistry()->GetName());
}

TEST(ServerAddress, ChosenFromEnvironmentRegistryOrDefault) {
    auto empty = MakePrivateServerRegistry(testsupport::UniqueName("none"));
    auto two = MakePrivateServerRegistry(testsupport::UniqueName("two"));
    ASSERT_TRUE(two->RegisterServer(Server("first", 1000), kTimeout));
    ASSERT_TRUE(two->RegisterServer(Server("second", 2000), kTimeout));
    // This registry is shut down after registering, so its reads fail: with a name it acts as if
    // the name were missing, and without one like an empty registry.
    auto broken = MakePrivateServerRegistry(testsupport::UniqueName("broken"));
    ASSERT_TRUE(broken->RegisterServer(Server("first", 1000), kTimeout));
    broken->Shutdown();

    struct Case {
        const char* address;  // QZ_TSY_ADDRESS, null when unset
        const char* name;     // QZ_TSY_NAME, null when unset
        ServerRegistry* registry;
        std::string expected;
        std::vector<const char*> messages;
    };
    const std::string defaultAddress = "SOCKET:localhost:17975";
    // A valid QZ_TSY_ADDRESS wins over QZ_TSY_NAME. A bare port becomes a localhost socket
    // address, even "5000x" with no message. "localhost:5000" without a kind is invalid and falls
    // back. An invalid address with a name set falls through to the name lookup. A name that is
    // not found gives "NONE:". With no name, several servers give the first entry plus a warning,
    // and none gives the default.
    const Case cases[] = {
        {"SOCKET:somehost:5000", "second", two.get(), "SOCKET:somehost:5000", {}},
        {"IPC:pipe?logical", nullptr, two.get(), "IPC:pipe?logical", {}},
        {"5000", nullptr, two.get(), "SOCKET:localhost:5000", {}},
        {"5000x", nullptr, empty.get(), "SOCKET:localhost:5000x", {}},
        {"  5000", nullptr, empty.get(), "SOCKET:localhost:  5000", {}},
        {"localhost:5000", nullptr, empty.get(), defaultAddress,
         {"Invalid MessageAddress: localhost:5000", "Invalid address or port for server: localhost:5000"}},
        {"", nullptr, empty.get(), defaultAddress, {"Invalid address or port for server: "}},
        {"abc", "second", two.get(), "SOCKET:localhost:2000", {"Invalid address or port for server: abc"}},
        {nullptr, "second", two.get(), "SOCKET:localhost:2000", {}},
        {nullptr, "missing", two.get(), "NONE:", {"No running Yarrowind server named 'missing'"}},
        {nullptr, "first", broken.get(), "NONE:", {"No running Yarrowind server named 'first'"}},
        {nullptr, "", two.get(), "SOCKET:localhost:1000", {"More than one Yarrowind server is running"}},
        {nullptr, nullptr, two.get(), "SOCKET:localhost:1000", {"More than one Yarrowind server is running"}},
        {nullptr, nullptr, empty.get(), defaultAddress, {}},
        {nullptr, nullptr, broken.get(), defaultAddress, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("address ") + (c.address ? c.address : "(unset)") + ", name " +
                     (c.name ? c.name : "(unset)") + ", registry " + c.registry->GetName());
        // Each case sets or unsets both variables, and their earlier values come back when the
        // case's scope ends.
        ScopedVariable address("QZ_TSY_ADDRESS", c.address);
        ScopedVariable name("QZ_TSY_NAME", c.name);
        LogCapture log;
        EXPECT_EQ(c.expected, ServerRegistry::GetServerAddress(*c.registry).ToString());
        for (const char* message : c.messages) {
            EXPECT_EQ(1, log.Count(message)) << message;
        }
        if (c.messages.empty()) {
            EXPECT_EQ(0, log.Count("")) << "nothing logged";
        }
    }

    // Without a registry given, the process-wide one is asked.
    ScopedVariable address("QZ_TSY_ADDRESS", nullptr);
    // Both variables are unset, so the call below falls through to the registry alone.
    ScopedVariable name("QZ_TSY_NAME", nullptr);
    // Opens the registry named as the process-wide one and rewrites it with one entry, so
    // GetServerAddress with no argument picks port 3000.
    auto processWide = MakePrivateServerRegistry(ServerRegistry::GetProcessRegistryName());
    ASSERT_TRUE(processWide->RewriteRegistry({Server("only", 3000)}, kTimeout));
    EXPECT_EQ("SOCKET:localhost:3000", ServerRegistry::GetServerAddress().ToString());
    EXPECT_TRUE(ServerRegistry::GetUserServerAddress().IsEmpty()) << "unset gives the empty address";
}
