// The device-bridge accessor driven against the qzlink stand-in: argument vectors, device
// listing and choice, package states, forwards and reverses and their clean-up, and the refusal
// of unsafe serials and ports, failing, hanging and missing tools; and the stand-in's relays that
// carry the mappings' bytes.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "QzlinkAccessor.h"
#include "RemoteDeviceTestSupport.h"

namespace {

using remotetest::FreePort;
using remotetest::MappingsOf;
using Calls = std::vector<std::vector<std::string>>;

class QzlinkAccessorTest : public ::testing::Test {
protected:
    // Every test starts with exactly one serial, "SER1", in the "device" state. Tests that need
    // another device list call SetDevices again.
    void SetUp() override {
        remotetest::ExpectStandInIsFound();
        standIn.SetDevices({{"SER1", "device"}});
    }

    // Per test, standIn records every argument vector the tool receives and every mapping that is
    // currently live. Tests read both through Calls() and Mappings().
    testsupport::QzlinkStandIn standIn;
};

TEST_F(QzlinkAccessorTest, FindsTheToolOrSaysHowToGetIt) {
    QzlinkAccessor found("SER1");
    // Given only a serial, the accessor locates the tool at standIn's ToolPath.
    EXPECT_EQ(testsupport::QzlinkStandIn::ToolPath(), found.GetToolPath());
    EXPECT_TRUE(found.IsConfigured());

    LogCapture log;
    // The second constructor argument names the tool to locate. When "qzlink" cannot be found, the
    // accessor is left unconfigured and logs a level-1 hint to run envsetup.
    QzlinkAccessor missing("SER1", "qzlink");
    EXPECT_FALSE(missing.IsConfigured());
    EXPECT_EQ(1, log.Find("Failed to locate 'qzlink': please run 'envsetup'").level);
}

TEST_F(QzlinkAccessorTest, EveryCommandRunsItsArgumentVector) {
    // Runs once with a serial and once with an empty one. An empty serial means no "-s" option, so
    // the tool picks the device itself.
    for (const std::string serial : {"SER1", ""}) {
        SCOPED_TRACE("serial '" + serial + "'");
        standIn.ClearCalls();
        const std::vector<std::string> with = serial.empty() ? std::vector<std::string>{}
                                                             : std::vector<std::string>{"-s", serial};
        // Builds the expected argument vector: the "-s <serial>" prefix (when there is one)
        // followed by the command's own arguments.
        auto expected = [&](std::vector<std::string> arguments) {
            arguments.insert(arguments.begin(), with.begin(), with.end());
            return arguments;
        };
        // Both ports go into the "tcp:<port>" specs that the forward and reverse commands receive.
        const int32_t local = FreePort();
        const int32_t device = FreePort();
        const std::string l = "tcp:" + std::to_string(local);
        const std::string d = "tcp:" + std::to_string(device);

        QzlinkAccessor accessor(serial);
        std::vector<std::string> devices;
        int32_t state = -1;
        EXPECT_TRUE(accessor.GetConnectedDevices(devices));
        EXPECT_TRUE(accessor.IsConnected());
        EXPECT_TRUE(accessor.ForwardPort(local, device));
        EXPECT_TRUE(accessor.ReversePort(local, device));
        // The accessor records the host port of each forward and the device port of each reverse,
        // and these getters return those records.
        EXPECT_EQ(std::vector<int32_t>{local}, accessor.GetForwardedPorts());
        EXPECT_EQ(std::vector<int32_t>{device}, accessor.GetReversedPorts());
        EXPECT_TRUE(accessor.UnforwardPort(local, device));
        EXPECT_TRUE(accessor.UnreversePort(local, device));
        EXPECT_TRUE(accessor.GetForwardedPorts().empty());
        EXPECT_TRUE(accessor.GetReversedPorts().empty());
        // The result is ignored here. Only the argument vector that reached the tool matters in
        // this test.
        accessor.GetPackageState(state, "pkg", ".fullscreen");

        // "devices" carries no serial prefix even when a serial is set. A forward names the local
        // port then the device port, and a reverse the device port then the local one. A removal
        // names only the listening side: the local port for a forward, the device port for a
        // reverse.
        const Calls calls{{"devices"},
                          expected({"get-state"}),
                          expected({"forward", "--no-rebind", l, d}),
                          expected({"reverse", "--no-rebind", d, l}),
                          expected({"forward", "--remove", l}),
                          expected({"reverse", "--remove", d}),
                          expected({"ps", "-j"})};
        EXPECT_EQ(calls, standIn.Calls());
        std::vector<std::string> command = expected({"ps", "-j"});
        command.insert(command.begin(), testsupport::QzlinkStandIn::ToolPath());
        // BuildCommand returns the full vector that is run: the tool path, the serial prefix, then
        // the arguments.
        EXPECT_EQ(command, accessor.BuildCommand({"ps", "-j"}));
        // The two removals above left no live mapping behind.
        EXPECT_TRUE(standIn.Mappings().empty());
    }
}

TEST_F(QzlinkAccessorTest, ListsTheSerialsOfLinesWithATab) {
    // An exit code of 0 makes this rule script a successful output. Lines without a tab, namely
    // the header and the blank line, are skipped. The "\r" of the CRLF line is dropped from the
    // result, and the offline device is still listed, since no state is filtered.
    standIn.AddFailure({"devices"}, 0, "List of devices attached\nAB12\tdevice\r\nCD34\toffline\n\n", "");
    QzlinkAccessor accessor("");
    // The "stale" entry shows that the list is replaced, not appended to.
    std::vector<std::string> devices{"stale"};
    EXPECT_TRUE(accessor.GetConnectedDevices(devices));
    EXPECT_EQ((std::vector<std::string>{"AB12", "CD34"}), devices);

    standIn.ClearRules();
    standIn.SetDevices({});
    // An empty device list is still a success.
    EXPECT_TRUE(accessor.GetConnectedDevices(devices));
    EXPECT_TRUE(devices.empty());

    LogCapture log;
    standIn.AddFailure({"devices"}, 3, "out", "daemon not running");
    devices = {"stale"};
    // On failure the list is emptied. The log line carries the exit code, then the standard output
    // and the standard error, each followed by a newline.
    EXPECT_FALSE(accessor.GetConnectedDevices(devices));
    EXPECT_TRUE(devices.empty());
    EXPECT_TRUE(log.Contains("Error 3 detecting devices:\nout\ndaemon not running\n"));
}

// Only a "device" state counts as connected. Any other state the tool reports is logged as
// unexpected.
TEST_F(QzlinkAccessorTest, ConnectedOnlyWhenTheToolSaysDevice) {
    standIn.SetDevices({{"SER1", "device"}, {"SER2", "offline"}});
    LogCapture log;
    EXPECT_TRUE(QzlinkAccessor("SER1").IsConnected());
    // Nothing is logged at level 1 for a connected device.
    EXPECT_EQ(0, log.CountAtLevel(1));

    EXPECT_FALSE(QzlinkAccessor("SER2").IsConnected());
    EXPECT_TRUE(log.Contains("Unexpected device state: offline"));

    log.Clear();
    EXPECT_FALSE(QzlinkAccessor("GONE").IsConnected());  // the tool fails: no message of ours
    EXPECT_EQ(0, log.CountAtLevel(1));
}

TEST_F(QzlinkAccessorTest, FailedMappingsAreReportedAndNotRecorded) {
    const int32_t local = FreePort();
    const int32_t device = FreePort();
    QzlinkAccessor accessor("SER1");
    // This first forward succeeds and is recorded.
    ASSERT_TRUE(accessor.ForwardPort(local, device));

    LogCapture log;
    // The tool refuses to map a host port twice.
    EXPECT_FALSE(accessor.ForwardPort(local, device));
    // The format is "Error <code> forwarding port L to D:" followed by a newline, the empty
    // standard output, another newline and the tool's standard error.
    EXPECT_TRUE(log.Contains("Error 1 forwarding port " + std::to_string(local) + " to " + std::to_string(device) +
                             ":\n\nerror: cannot rebind existing socket"));

    // A rule holding only "reverse" matches every reverse call. Exit code 1 appears to be the
    // default, judging by the expected log.
    standIn.AddFailure({"reverse"});
    EXPECT_FALSE(accessor.ReversePort(local, device));
    EXPECT_TRUE(accessor.GetReversedPorts().empty());
    EXPECT_TRUE(log.Contains("Error 1 reversing port"));

    // Removing a mapping the tool does not hold fails and keeps the record of the real one.
    EXPECT_FALSE(accessor.UnforwardPort(FreePort(), device));
    // The port is a fresh one that the tool never mapped, so the removal fails.
    EXPECT_TRUE(log.Contains("Error 1 un-forwarding port"));
    EXPECT_FALSE(accessor.UnreversePort(local, device));
    // The un-reversing message names only the device port, followed directly by a newline.
    EXPECT_TRUE(log.Contains("Error 1 un-reversing port " + std::to_string(device) + "\n"));
    // The failures left the record of the one real forward untouched.
    EXPECT_EQ(std::vector<int32_t>{local}, accessor.GetForwardedPorts());
}

TEST_F(QzlinkAccessorTest, RefusesPortsOutsideTheTcpRangeWithoutRunningTheTool) {
    QzlinkAccessor accessor("SER1");
    const int32_t good = FreePort();
    // Each case puts at least one port outside 1..65535: zero, negative, 65536 or 70000.
    const struct {
        int32_t local;
        int32_t device;
    } cases[] = {{0, good}, {good, 0}, {-1, good}, {65536, good}, {good, 70000}};
    LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.local) + " " + std::to_string(c.device));
        EXPECT_FALSE(accessor.ForwardPort(c.local, c.device));
        EXPECT_FALSE(accessor.ReversePort(c.local, c.device));
    }
    EXPECT_FALSE(accessor.UnforwardPort(0, good));
    EXPECT_FALSE(accessor.UnreversePort(good, 65536));
    // The range check runs before any command, so not one call reached the tool.
    EXPECT_TRUE(standIn.Calls().empty());
    EXPECT_TRUE(log.Contains("ports are 1 to 65535"));
    EXPECT_TRUE(accessor.GetForwardedPorts().empty());
}

TEST_F(QzlinkAccessorTest, RefusesSerialsTheToolCouldMisreadWithoutRunningIt) {
    EXPECT_TRUE(QzlinkAccessor::IsValidSerial("R3CN90ABCDE"));
    EXPECT_TRUE(QzlinkAccessor::IsValidSerial("emulator-5554"));
    EXPECT_TRUE(QzlinkAccessor::IsValidSerial("127.0.0.1:5555"));
    // Rejected serials: the empty one, option-like ones, ones with a space, a tab or a newline,
    // one with an embedded NUL (built with an explicit length of 3 so the NUL is kept), and one
    // ending in DEL.
    const std::vector<std::string> serials{"", "-s", "--version", "a b", "a\tb", "ab\n", std::string("a\0b", 3), "a\x7f"};
    for (const std::string& serial : serials) {
        SCOPED_TRACE("serial '" + serial + "'");
        EXPECT_FALSE(QzlinkAccessor::IsValidSerial(serial));
        if (serial.empty()) {
            continue;  // empty means: let the tool choose
        }
        standIn.ClearCalls();
        LogCapture log;
        // Construction still succeeds with an unusable serial. The refusal happens on every
        // operation instead.
        QzlinkAccessor accessor(serial);
        int32_t state = 0;
        EXPECT_FALSE(accessor.IsConnected());
        EXPECT_FALSE(accessor.ForwardPort(FreePort(), FreePort()));
        EXPECT_FALSE(accessor.GetPackageState(state, "pkg", ".fullscreen"));
        // On refusal the state is set to kPackageUnknown, overwriting its starting value of 0.
        EXPECT_EQ(QzlinkAccessor::kPackageUnknown, state);
        EXPECT_TRUE(standIn.Calls().empty());
        EXPECT_TRUE(log.Contains("Refusing to pass the device serial"));
        // Control characters never reach the log as they are.
        EXPECT_EQ(std::string::npos, log.Find("Refusing").message.find('\n'));
    }
}

TEST_F(QzlinkAccessorTest, AToolThatCannotStartIsAFailure) {
    LogCapture log;
    // The path names no file, so every command fails to start.
    QzlinkAccessor accessor("SER1", "/nonexistent/qzlink");
    std::vector<std::string> devices;
    int32_t state = 0;
    EXPECT_FALSE(accessor.GetConnectedDevices(devices));
    EXPECT_FALSE(accessor.IsConnected());
    EXPECT_FALSE(accessor.ForwardPort(FreePort(), FreePort()));
    EXPECT_FALSE(accessor.ReversePort(FreePort(), FreePort()));
    EXPECT_FALSE(accessor.UnforwardPort(FreePort(), FreePort()));
    EXPECT_FALSE(accessor.UnreversePort(FreePort(), FreePort()));
    EXPECT_FALSE(accessor.GetPackageState(state, "pkg", ".fullscreen"));
    // Seven operations are called above, and each logs exactly one "Failed to run qzlink: " line
    // at level 1.
    EXPECT_EQ(7, log.Count("Failed to run qzlink: "));
    EXPECT_EQ(1, log.Find("Failed to run qzlink: ").level);
}

TEST_F(QzlinkAccessorTest, AHungToolIsKilledAtTheTimeLimit) {
    // With a 300 ms limit in effect for this scope, the hung "devices" and "forward" commands must
    // be killed, as the log lines below show.
    remotetest::RunTimeLimit limit(std::chrono::milliseconds(300));
    standIn.AddHang({"devices"});
    standIn.AddHang({"forward"});
    LogCapture log;
    QzlinkAccessor accessor("SER1");
    std::vector<std::string> devices;
    // Run on the side so that a hang shows as a failed wait rather than a stuck test.
    auto listed = std::async(std::launch::async, [&] { return accessor.GetConnectedDevices(devices); });
    // The 30 s wait bounds the test if the kill never happens.
    ASSERT_EQ(std::future_status::ready, listed.wait_for(std::chrono::seconds(30)));
    EXPECT_FALSE(listed.get());
    EXPECT_TRUE(log.Contains("qzlink did not finish within 300 ms and is killed"));
    // A killed run is reported with exit code -1.
    EXPECT_TRUE(log.Contains("Error -1 detecting devices"));

    auto forwarded = std::async(std::launch::async, [&] { return accessor.ForwardPort(FreePort(), FreePort()); });
    ASSERT_EQ(std::future_status::ready, forwarded.wait_for(std::chrono::seconds(30)));
    EXPECT_FALSE(forwarded.get());
    // The killed forward is not recorded.
    EXPECT_TRUE(accessor.GetForwardedPorts().empty());
}

TEST_F(QzlinkAccessorTest, AFloodingToolIsReadWholeButKeptAndLoggedBounded) {
    // Far more than is kept of either stream; the tool still ends normally (never blocked on a
    // full pipe), its failure is reported, and the report shows only the start of each stream.
    const int64_t kStandardOutput = 3 * static_cast<int64_t>(QzlinkAccessor::kOutputLimit);
    const int64_t kStandardError = static_cast<int64_t>(QzlinkAccessor::kOutputLimit) + 12345;
    standIn.AddFlood({"forward"}, kStandardOutput, kStandardError);
    LogCapture log;
    QzlinkAccessor accessor("SER1");
    EXPECT_FALSE(accessor.ForwardPort(FreePort(), FreePort()));
    EXPECT_TRUE(accessor.GetForwardedPorts().empty());

    const LogCapture::Entry report = log.Find("Error 1 forwarding port");
    ASSERT_EQ(1, report.level);
    // The report may hold at most kLoggedOutputLimit bytes of each stream, plus 200 bytes for its
    // fixed text.
    EXPECT_LT(report.message.size(), 2 * QzlinkAccessor::kLoggedOutputLimit + 200) << "the output is cut";
    // Of the kOutputLimit bytes kept of standard output, kLoggedOutputLimit are logged and the
    // rest are counted as "more bytes".
    const std::string outputLeft = std::to_string(QzlinkAccessor::kOutputLimit - QzlinkAccessor::kLoggedOutputLimit);
    EXPECT_NE(report.message.find(" ... (" + outputLeft + " more bytes)"), std::string::npos);
    const LogCapture::Entry dropped = log.Find("qzlink wrote more than the 4194304 bytes kept of each output stream");
    EXPECT_EQ(2, dropped.level);
    // Bytes beyond the kept limit are counted separately in a level-2 entry: 2 × kOutputLimit for
    // standard output and 12345 for standard error.
    EXPECT_NE(dropped.message.find("(" + std::to_string(kStandardOutput - QzlinkAccessor::kOutputLimit) +
                                   " more on its standard output, 12345 more on its standard error)"),
              std::string::npos)
        << dropped.message;
}

// Two forwards and one reverse, made for real through the stand-in.
class QzlinkCleanupTest : public QzlinkAccessorTest {
protected:
    // Makes two forwards to fresh device ports and one reverse whose device port is `reverse`, the
    // port its removal will name. ClearCalls leaves only the removal calls for the checks that
    // follow.
    void MapThree(QzlinkAccessor& accessor) {
        ASSERT_TRUE(accessor.ForwardPort(forward1, FreePort()));
        ASSERT_TRUE(accessor.ForwardPort(forward2, FreePort()));
        ASSERT_TRUE(accessor.ReversePort(FreePort(), reverse));
        ASSERT_EQ(3u, standIn.Mappings().size());
        standIn.ClearCalls();
    }
    // The removal runs in the order they started.
    std::vector<std::string> RemovalKinds() const {
        std::vector<std::string> kinds;
        for (const auto& call : standIn.Calls()) {
            // Element 2 is the command after "-s SER1". at() throws on a shorter call instead of
            // reading past the end.
            kinds.push_back(call.at(2));
        }
        return kinds;
    }

    // gtest builds a new fixture for each test, so every test gets fresh ports.
    const int32_t forward1 = FreePort();
    const int32_t forward2 = FreePort();
    const int32_t reverse = FreePort();
};

TEST_F(QzlinkCleanupTest, DestructionRemovesTheForwardsThenTheReverses) {
    {
        QzlinkAccessor accessor("SER1");
        MapThree(accessor);
    }
    // Destroying the accessor removes the forwards before the reverse.
    EXPECT_EQ((std::vector<std::string>{"forward", "forward", "reverse"}), RemovalKinds());
    const std::string f1 = "tcp:" + std::to_string(forward1);
    const std::string f2 = "tcp:" + std::to_string(forward2);
    Calls forwards = standIn.CallsStartingWith({"-s", "SER1", "forward", "--remove"});
    // The order of the two forward removals is not fixed, so both sides are compared sorted,
    // through min and max of the two specs.
    std::sort(forwards.begin(), forwards.end());
    Calls expected{{"-s", "SER1", "forward", "--remove", std::min(f1, f2)},
                   {"-s", "SER1", "forward", "--remove", std::max(f1, f2)}};
    EXPECT_EQ(expected, forwards);
    EXPECT_EQ((Calls{{"-s", "SER1", "reverse", "--remove", "tcp:" + std::to_string(reverse)}}),
              standIn.CallsStartingWith({"-s", "SER1", "reverse"}));
    EXPECT_TRUE(standIn.Mappings().empty());
}

TEST_F(QzlinkCleanupTest, AFailedForwardRemovalSkipsTheReversesWhenAsked) {
    QzlinkAccessor accessor("SER1");
    MapThree(accessor);
    // Only the exact removal of forward2 fails, and any other forward removal still succeeds.
    standIn.AddFailure({"forward", "--remove", "tcp:" + std::to_string(forward2)});
    LogCapture log;
    // With true, a failed forward removal makes CleanupPorts skip the reverses and return false.
    EXPECT_FALSE(accessor.CleanupPorts(true));
    EXPECT_TRUE(log.Contains("Error 1 removing forwarded port " + std::to_string(forward2)));
    EXPECT_EQ((std::vector<std::string>{"forward", "forward"}), RemovalKinds());
    // Nothing is recorded any more, whatever the outcome: the failed forward and the reverse
    // stay on the device, forgotten.
    EXPECT_TRUE(accessor.GetForwardedPorts().empty());
    EXPECT_TRUE(accessor.GetReversedPorts().empty());
    // forward2 and the reverse are still live on the tool's side.
    EXPECT_EQ(1u, MappingsOf(standIn, "forward").size());
    EXPECT_EQ(1u, MappingsOf(standIn, "reverse").size());
    // The stand-in's own clean-up: the remaining mappings go with the state directory.
}

TEST_F(QzlinkCleanupTest, WithoutTheStopTheReversesAreRemovedAnyway) {
    QzlinkAccessor accessor("SER1");
    MapThree(accessor);
    standIn.AddFailure({"forward", "--remove", "tcp:" + std::to_string(forward1)});
    // With false, the reverse is still removed after forward1's removal fails, though the result
    // stays false.
    EXPECT_FALSE(accessor.CleanupPorts(false));
    EXPECT_EQ((std::vector<std::string>{"forward", "forward", "reverse"}), RemovalKinds());
    EXPECT_TRUE(MappingsOf(standIn, "reverse").empty());

    standIn.ClearRules();
    // The first cleanup cleared the records, so this call runs nothing and succeeds.
    EXPECT_TRUE(accessor.CleanupPorts(true));  // nothing left to remove
}

TEST_F(QzlinkCleanupTest, AToolThatCannotStartDuringCleanupIsReported) {
    // The tool vanishes between making the mappings and removing them.
    testsupport::TempDir directory;
    // A symlink to the tool lets the test make the tool vanish later by unlinking it, without
    // touching the real file.
    const std::string link = directory / "qzlink";
    ASSERT_EQ(0, symlink(testsupport::QzlinkStandIn::ToolPath().c_str(), link.c_str()));
    QzlinkAccessor accessor("SER1", link);
    MapThree(accessor);
    ASSERT_EQ(0, unlink(link.c_str()));

    LogCapture log;
    EXPECT_FALSE(accessor.CleanupPorts(true));
    // The failure to start during cleanup is logged once at level 1, with a reason appended.
    EXPECT_EQ(1, log.Find("Failed to remove forwarded/reversed port via qzlink. Reason: ").level);
    EXPECT_TRUE(accessor.GetForwardedPorts().empty());
    EXPECT_TRUE(accessor.GetReversedPorts().empty());
    // MapThree cleared the calls, so an empty list shows that no removal ever ran.
    EXPECT_TRUE(standIn.Calls().empty());
}

// --- The stand-in's relays, which carry what the mappings made here carry ----------------------

// A TCP socket of 127.0.0.1, closed with the object.
class LoopbackSocket {
public:
    LoopbackSocket() = default;
    // Takes ownership of fd. A value of -1, which is also what a failed socket() or accept()
    // returns, marks the object invalid.
    explicit LoopbackSocket(int fd) : fd(fd) {}
    // Leaves -1 in the source, so that only one object closes the descriptor.
    LoopbackSocket(LoopbackSocket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    LoopbackSocket& operator=(LoopbackSocket&& other) noexcept {
        // Swapping hands this object's old descriptor to `other`, which closes it when destroyed.
        std::swap(fd, other.fd);
        return *this;
    }
    ~LoopbackSocket() {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    // Listens on `port` (with address reuse, which a reserved port needs); the connections it takes
    // get `receiveBuffer` bytes of receive buffer (0: what the system gives).
    static LoopbackSocket Listen(int port, int receiveBuffer = 0) {
        LoopbackSocket listener(::socket(AF_INET, SOCK_STREAM, 0));
        int on = 1;
        ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (receiveBuffer > 0) {
            ::setsockopt(listener.fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in address = Address(port);
        if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener.fd, 4) != 0) {
            return LoopbackSocket();
        }
        return listener;
    }
    static LoopbackSocket Connect(int port) {
        LoopbackSocket connection(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address = Address(port);
        if (::connect(connection.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return LoopbackSocket();
        }
        return connection;
    }

    bool Valid() const { return fd >= 0; }
    // The next connection to this listener, within `timeout`.
    LoopbackSocket Accept(std::chrono::milliseconds timeout) const {
        // accept() is called only after poll reports the socket readable, so the wait never
        // outlasts the timeout. A failed accept yields an invalid object.
        return Readable(timeout) ? LoopbackSocket(::accept(fd, nullptr, nullptr)) : LoopbackSocket();
    }
    bool SendAll(const std::string& bytes) const {
        for (size_t sent = 0; sent < bytes.size();) {
            // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE.
            // Partial sends loop, and any n <= 0 is a failure.
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    // Up to `size` bytes into `buffer` within `timeout`: how many, 0 at the end of the stream, -1
    // when none came or the connection failed.
    ssize_t Receive(char* buffer, size_t size, std::chrono::milliseconds timeout) const {
        // If nothing arrives within the timeout, -1 is returned without reading.
        return Readable(timeout) ? ::recv(fd, buffer, size, 0) : -1;
    }

private:
    static sockaddr_in Address(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is cast to uint16_t, so a value above 65535 wraps.
        address.sin_port = htons(static_cast<uint16_t>(port));
        return address;
    }
    bool Readable(std::chrono::milliseconds timeout) const {
        pollfd item{fd, POLLIN, 0};
        // poll returns 1 once the descriptor has an event, 0 on timeout and -1 on error. Only 1
        // counts as readable.
        return ::poll(&item, 1, static_cast<int>(timeout.count())) == 1;
    }

    int fd = -1;
};

// Bytes that differ from their neighbours, so that a lost or reordered piece shows.
std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        // For example, i = 1 gives 7 and i = 36 gives 252 % 251 = 1. The i / 4093 term shifts the
        // sequence every 4093 bytes, so it does not repeat every 251 bytes.
        bytes[i] = static_cast<char>((i * 7 + i / 4093) % 251);
    }
    return bytes;
}

using QzlinkRelayTest = QzlinkAccessorTest;

// A forward or a reverse carries bytes once the command that made it returns, as the real tool's
// do, also on a machine that is slow to start the relay.
TEST_F(QzlinkRelayTest, AMappingCarriesBytesOnceItIsMade) {
    const std::chrono::milliseconds kStartDelay(3000);
    // The delay is passed in seconds, here 3.0.
    standIn.SetRelayStartDelay(kStartDelay.count() / 1000.0);
    for (bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "forward" : "reverse");
        const int32_t listened = FreePort();
        const int32_t reached = FreePort();
        LoopbackSocket target = LoopbackSocket::Listen(reached);
        ASSERT_TRUE(target.Valid());
        QzlinkAccessor accessor("SER1");
        // ForwardPort takes (local, device) and ReversePort takes (local, device) too, so in both
        // cases `listened` is the port that accepts and `reached` the port that receives.
        ASSERT_TRUE(forward ? accessor.ForwardPort(listened, reached) : accessor.ReversePort(reached, listened));
        const auto made = std::chrono::steady_clock::now();
        LoopbackSocket client = LoopbackSocket::Connect(listened);
        ASSERT_TRUE(client.Valid());
        ASSERT_TRUE(client.SendAll("hello"));
        LoopbackSocket taken = target.Accept(std::chrono::seconds(30));
        ASSERT_TRUE(taken.Valid()) << "the connection was never passed on";
        char buffer[5];
        // All five bytes must come in one recv.
        ASSERT_EQ(taken.Receive(buffer, sizeof buffer, std::chrono::seconds(30)), 5);
        EXPECT_EQ(std::string(buffer, sizeof buffer), "hello");
        // A relay that starts only after the command returned passes them on a start delay later.
        const auto late =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - made);
        // A relay that started only after the command returned would deliver about 3000 ms late,
        // which is far above the 1500 ms bound.
        EXPECT_LT(late.count(), kStartDelay.count() / 2) << "ms after the mapping was made that the bytes came";
    }
}

// A mapping removed while its relay still passes bytes on to a slow reader passes on everything
// its connection took, in order, however long the reader pauses; the relay then ends by itself.
TEST_F(QzlinkRelayTest, ARemovedMappingPassesOnAllItTookToASlowReader) {
    // 32 MiB in all, read in four bursts of 8 MiB.
    const size_t kTotal = 32u << 20;
    // The reader takes this much at once, then pauses for twice the time the relay's connections
    // may be quiet before it ends.
    const size_t kBurst = 8u << 20;
    const std::chrono::milliseconds kPause(1000);
    const int32_t listened = FreePort();
    const int32_t reached = FreePort();
    // The small receive buffer on the accepted connection keeps the reader's socket from holding
    // much, so the relay must hold the rest while the reader pauses.
    LoopbackSocket target = LoopbackSocket::Listen(reached, 64 * 1024);
    ASSERT_TRUE(target.Valid());
    QzlinkAccessor accessor("SER1");
    ASSERT_TRUE(accessor.ForwardPort(listened, reached));
    std::vector<testsupport::QzlinkStandIn::Mapping> mappings = standIn.Mappings();
    ASSERT_EQ(mappings.size(), 1u);
    // The relay's pid comes from the mapping record and is used at the end to check that the relay
    // process ends.
    const int relay = mappings[0].pid;
    ASSERT_GT(relay, 0);

    // The sender sends everything at once and keeps its connection open.
    const std::string bytes = Pattern(kTotal);
    LoopbackSocket sender = LoopbackSocket::Connect(listened);
    ASSERT_TRUE(sender.Valid());
    // SendAll blocks until the slow reader drains, so it runs on another thread, and its result is
    // collected after the loop.
    auto sent = std::async(std::launch::async, [&] { return sender.SendAll(bytes); });
    LoopbackSocket receiver = target.Accept(std::chrono::seconds(30));
    ASSERT_TRUE(receiver.Valid());
    std::string received;
    received.reserve(kTotal);
    std::vector<char> buffer(64 * 1024);
    while (received.size() < kTotal) {
        ssize_t n = receiver.Receive(buffer.data(), buffer.size(), std::chrono::seconds(30));
        if (n <= 0) {
            break;
        }
        const size_t before = received.size();
        received.append(buffer.data(), static_cast<size_t>(n));
        // The mapping is removed once half of the first burst has arrived, at 4 MiB, while most
        // bytes are still in flight.
        if (before < kBurst / 2 && received.size() >= kBurst / 2) {
            ASSERT_TRUE(accessor.UnforwardPort(listened, reached));
        }
        // The reader pauses each time the total crosses a multiple of kBurst: at 8, 16 and 24 MiB,
        // and also after the last byte at 32 MiB.
        if (received.size() / kBurst != before / kBurst) {
            std::this_thread::sleep_for(kPause);
        }
    }
    EXPECT_EQ(received.size(), kTotal) << "bytes lost";
    const auto differs = std::mismatch(received.begin(), received.end(), bytes.begin());
    // mismatch gives the first offset at which the received bytes differ from those sent.
    EXPECT_EQ(differs.first, received.end()) << "bytes out of order from " << differs.first - received.begin();
    EXPECT_TRUE(sent.get());

    // With everything passed on, the relay lets go of the reader's connection while the sender's
    // stays open, and ends.
    EXPECT_EQ(receiver.Receive(buffer.data(), buffer.size(), std::chrono::seconds(30)), 0);
    // Either value returned by ProcState counts as the relay having ended.
    EXPECT_TRUE(testsupport::WaitFor([&] { return testsupport::ProcState(relay) == 0 ||
                                                  testsupport::ProcState(relay) == 'Z'; },
                                     std::chrono::seconds(30)));
}

class PackageStateTest : public QzlinkAccessorTest {
protected:
    void SetUp() override {
        QzlinkAccessorTest::SetUp();
        // The format-change flag is shared by every query in the process, so it is reset before
        // and after each test.
        QzlinkAccessor::ForgetFormatChange();
    }
    void TearDown() override { QzlinkAccessor::ForgetFormatChange(); }

    static Json::Value Entry(const std::string& package, const std::string& component, const std::string& state) {
        Json::Value entry;
        entry["package"] = package;
        entry["component"] = component;
        entry["state"] = state;
        return entry;
    }
    static Json::Value List(std::initializer_list<Json::Value> entries) {
        Json::Value list(Json::arrayValue);
        for (const Json::Value& entry : entries) {
            list.append(entry);
        }
        return list;
    }
    // A fresh accessor for each query. The flag carrying over between them shows that it is not
    // per object.
    bool Query(int32_t& state) { return QzlinkAccessor("SER1").GetPackageState(state, "com.x.app", ".fullscreen"); }
};

TEST_F(PackageStateTest, MapsEveryStateTextOfTheMatchingEntry) {
    const struct {
        const char* text;
        int32_t state;
    } cases[] = {{"NotReady", 0}, {"StartNotReg", 1}, {"Running", 2},     {"OnPause", 3},
                 {"Paused", 4},   {"OnStop", 5},      {"SigkillSent", 6}, {"running", 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Only an entry that matches both the package and the component counts. The first such
        // entry wins over the later "OnStop" one.
        standIn.SetProcessList("SER1", List({Entry("com.x.app", ".other", "OnStop"),
                                             Entry("com.x.app2", ".fullscreen", "OnStop"),
                                             Entry("com.x.app", ".fullscreen", c.text),
                                             Entry("com.x.app", ".fullscreen", "OnStop")}));
        LogCapture log;
        int32_t state = -1;
        EXPECT_TRUE(Query(state));
        EXPECT_EQ(c.state, state);
        // Only the unknown text is logged.
        EXPECT_EQ(c.state == 7, log.Contains(std::string("Unknown package state '") + c.text +
                                             "' for com.x.app.fullscreen"));
    }
}

TEST_F(PackageStateTest, AMissingPackageIsUnknownUntilTheFormatChanged) {
    LogCapture log;
    int32_t state = -1;
    standIn.SetProcessList("SER1", List({}));
    EXPECT_FALSE(Query(state));
    // A missing package yields false and state 7.
    EXPECT_EQ(7, state);

    // ".fullscreen2" is a different component, so it does not match.
    standIn.SetProcessList("SER1", List({Entry("com.x.app", ".fullscreen2", "Paused")}));
    EXPECT_FALSE(Query(state));
    EXPECT_EQ(7, state);
    EXPECT_FALSE(QzlinkAccessor::HasSeenFormatChange());

    // An object where a list belongs: the format changed, the package is assumed running.
    Json::Value object;
    object["processes"] = List({});
    standIn.SetProcessList("SER1", object);
    EXPECT_TRUE(Query(state));
    EXPECT_EQ(2, state);
    // The change is logged once, and the package is then taken as running (state 2).
    EXPECT_EQ(1, log.Count("format of 'qzlink ps -j' changed!"));
    EXPECT_TRUE(log.Contains("Assuming package com.x.app is (still) running"));

    // From now on, for every query in this process.
    standIn.SetProcessList("SER1", List({}));
    EXPECT_TRUE(Query(state));
    EXPECT_EQ(2, state);
    // Once the flag is set, even an empty list reads as running and no second warning is logged.
    EXPECT_EQ(1, log.Count("format of 'qzlink ps -j' changed!"));
}

TEST_F(PackageStateTest, EntriesOfAnotherShapeAreSkippedAndNoted) {
    // Four entries of other shapes: no state, a numeric state, a bare number and a bare string.
    // Each is skipped, and then the well-formed "Paused" entry gives 4.
    Json::Value noState = Entry("com.x.app", ".fullscreen", "");
    noState.removeMember("state");
    Json::Value numberState = Entry("com.x.app", ".fullscreen", "");
    numberState["state"] = 3;
    standIn.SetProcessList("SER1", List({noState, numberState, Json::Value(5), Json::Value("text"),
                                         Entry("com.x.app", ".fullscreen", "Paused")}));
    LogCapture log;
    int32_t state = -1;
    EXPECT_TRUE(Query(state));
    EXPECT_EQ(4, state);
    // One note for each of the four skipped entries, and the flag is left set.
    EXPECT_EQ(4, log.Count("format of 'qzlink ps -j' changed!"));
    EXPECT_TRUE(QzlinkAccessor::HasSeenFormatChange());
}

TEST_F(PackageStateTest, UnreadableOrFailedListingsGiveNoState) {
    LogCapture log;
    int32_t state = -1;
    // A truncated JSON text is given as the listing, so parsing fails.
    standIn.SetProcessList("SER1", Json::Value("[{\"package\": "));
    EXPECT_FALSE(Query(state));
    EXPECT_EQ(7, state);
    EXPECT_TRUE(log.Contains("failed to parse 'qzlink ps -j' output: "));

    standIn.AddFailure({"ps"}, 2, "partial", "device offline");
    EXPECT_FALSE(Query(state));
    EXPECT_EQ(7, state);
    // A failed "ps" is logged with its exit code and both streams, and does not set the
    // format-change flag.
    EXPECT_TRUE(log.Contains("Error 2 checking processes\npartial\ndevice offline\n"));
    EXPECT_FALSE(QzlinkAccessor::HasSeenFormatChange());
}

class ChooseDeviceTest : public QzlinkAccessorTest {
protected:
    void SetUp() override {
        QzlinkAccessorTest::SetUp();
        // Saves QZ_SERIAL and restores it in TearDown, so the tests neither see nor lose the
        // user's value.
        const char* value = std::getenv("QZ_SERIAL");
        hadSerial = value != nullptr;
        savedSerial = value ? value : "";
        unsetenv("QZ_SERIAL");
    }
    void TearDown() override {
        if (hadSerial) {
            setenv("QZ_SERIAL", savedSerial.c_str(), 1);
        } else {
            unsetenv("QZ_SERIAL");
        }
    }

    bool hadSerial = false;
    std::string savedSerial;
};

TEST_F(ChooseDeviceTest, PicksTheOnlyOrTheNamedDeviceAndExplainsOtherwise) {
    const struct {
        std::vector<std::pair<std::string, std::string>> devices;
        const char* qzSerial;  // null: unset
        bool chosen;
        std::string serial;
        std::string error;
    } cases[] = {
        {{}, nullptr, false, "", "No Korvane devices connected."},
        {{{"ONE", "device"}}, nullptr, true, "ONE", ""},
        {{{"ONE", "device"}, {"TWO", "device"}},
         nullptr,
         false,
         "",
         "More than one Korvane device connected.  Specify one with QZ_SERIAL=<...> or with --device <...>:\n"
         "\n\tONE\n\tTWO"},
        {{{"ONE", "device"}, {"TWO", "device"}}, "TWO", true, "TWO", ""},
        {{{"ONE", "device"}}, "THREE", false, "THREE", "QZ_SERIAL refers to 'THREE' which is not currently connected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        standIn.SetDevices(c.devices);
        if (c.qzSerial != nullptr) {
            setenv("QZ_SERIAL", c.qzSerial, 1);
        } else {
            unsetenv("QZ_SERIAL");
        }
        std::string serial = "stale";
        std::string error = "stale";
        // Both out-parameters start as "stale", so each case also checks that ChooseDevice
        // overwrites them, emptying the error when a device is chosen.
        EXPECT_EQ(c.chosen, QzlinkAccessor::ChooseDevice(serial, error));
        // In the last case the named serial is passed back even though it is not chosen.
        EXPECT_EQ(c.serial, serial);
        EXPECT_EQ(c.error, error);
    }
}

TEST_F(ChooseDeviceTest, ToolFailuresAndUnusableSerialsAreNotChosen) {
    std::string serial;
    std::string error;
    standIn.AddFailure({"devices"});
    EXPECT_FALSE(QzlinkAccessor::ChooseDevice(serial, error));
    // The tool failing to list devices gives this fixed error.
    EXPECT_EQ("Failed to talk to qzlink.", error);

    // A listed serial that the tool would read as an option is not used.
    standIn.ClearRules();
    // A listed serial that starts with '-' is refused, just as an unusable serial given by the
    // caller is.
    standIn.SetDevices({{"-rf", "device"}});
    EXPECT_FALSE(QzlinkAccessor::ChooseDevice(serial, error));
    EXPECT_NE(std::string::npos, error.find("cannot be used"));
}

}  // namespace
