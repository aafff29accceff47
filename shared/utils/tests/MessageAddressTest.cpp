/*
 * Checks how MessageAddress parses and prints text of the form "KIND:address?logicalName".
 * FromString splits the text at the first colon and then at the first '?' after it, and ToString
 * prints the parts back. Text that is refused yields an empty NONE address. Further tests check
 * that only an unknown kind word is logged, how GetPort reads a port from a SOCKET address, and
 * that copies, equality and WithLogicalName behave as plain values.
 */
#include "MessageAddress.h"

#include <gtest/gtest.h>

TEST(MessageAddressTest, ParsesEveryForm) {
    struct Case {
        const char* text;
        MessageAddressKind kind;
        const char* address;
        const char* logicalName;
        // This can differ from text: an empty logical name prints without its '?', and every
        // refused input prints as "NONE:".
        const char* printed;  // ToString of the result
    } cases[] = {
        {"SOCKET:localhost:17975", MessageAddressKind::SOCKET, "localhost:17975", "", "SOCKET:localhost:17975"},
        {"LOOPBACK:server", MessageAddressKind::LOOPBACK, "server", "", "LOOPBACK:server"},
        {"IPC:/tmp/tsy?events", MessageAddressKind::IPC, "/tmp/tsy", "events", "IPC:/tmp/tsy?events"},
        {"IPC:name?a?b", MessageAddressKind::IPC, "name", "a?b", "IPC:name?a?b"},
        {"IPC:name?", MessageAddressKind::IPC, "name", "", "IPC:name"},
        {"IPC:n?x:y", MessageAddressKind::IPC, "n", "x:y", "IPC:n?x:y"},
        {"SOCKET:", MessageAddressKind::SOCKET, "", "", "SOCKET:"},
        {"NONE:abc", MessageAddressKind::NONE, "abc", "", "NONE:abc"},
        // Refused: no colon (silently), unknown, lower-case, empty or '?'-holding kind words.
        {"17975", MessageAddressKind::NONE, "", "", "NONE:"},
        {"", MessageAddressKind::NONE, "", "", "NONE:"},
        {"localhost:17975", MessageAddressKind::NONE, "", "", "NONE:"},
        {"socket:x", MessageAddressKind::NONE, "", "", "NONE:"},
        {":x", MessageAddressKind::NONE, "", "", "NONE:"},
        {"SOC?KET:x", MessageAddressKind::NONE, "", "", "NONE:"},
    };
    for (const Case& c : cases) {
        // Each expectation is tagged with the input text, so a failing case names itself.
        MessageAddress parsed = MessageAddress::FromString(c.text);
        EXPECT_EQ(parsed.kind, c.kind) << c.text;
        EXPECT_EQ(parsed.address, c.address) << c.text;
        EXPECT_EQ(parsed.logicalName, c.logicalName) << c.text;
        EXPECT_EQ(parsed.ToString(), c.printed) << c.text;
    }
    // Kind NONE counts as empty even with address text, while SOCKET with no address text does
    // not.
    EXPECT_TRUE(MessageAddress::FromString("NONE:abc").IsEmpty());
    EXPECT_FALSE(MessageAddress::FromString("SOCKET:").IsEmpty());
}

TEST(MessageAddressTest, LogsOnlyUnknownKinds) {
    // Stderr is captured around each parse: text with no colon must stay silent, while an unknown
    // kind word must log the whole input after "Invalid MessageAddress: ".
    testing::internal::CaptureStderr();
    MessageAddress::FromString("17975");
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("Invalid MessageAddress"), std::string::npos);
    testing::internal::CaptureStderr();
    MessageAddress::FromString("localhost:17975");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Invalid MessageAddress: localhost:17975"),
              std::string::npos);
}

// GetPort is expected to read the digits after the last colon, as "[::1]:5555" shows, skipping
// leading blanks and dropping trailing junk ("host: 42x" gives 42). No digits give 0. It gives -1
// when there is no colon, when a logical name is set, for a kind other than SOCKET, and for a
// value beyond int32.
TEST(MessageAddressTest, Port) {
    struct Case {
        MessageAddress address;
        int32_t port;
    } cases[] = {
        {MessageAddress(MessageAddressKind::SOCKET, "localhost:17975"), 17975},
        {MessageAddress(MessageAddressKind::SOCKET, "[::1]:5555"), 5555},
        {MessageAddress(MessageAddressKind::SOCKET, "host: 42x"), 42},
        {MessageAddress(MessageAddressKind::SOCKET, "host:abc"), 0},
        {MessageAddress(MessageAddressKind::SOCKET, "host:"), 0},
        {MessageAddress(MessageAddressKind::SOCKET, "localhost"), -1},
        {MessageAddress(MessageAddressKind::SOCKET, "localhost:1", "heartbeat"), -1},
        {MessageAddress(MessageAddressKind::IPC, "name:123"), -1},
        {MessageAddress(MessageAddressKind::SOCKET, "host:99999999999"), -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.address.GetPort(), c.port) << c.address.ToString();
    }
}

TEST(MessageAddressTest, ValueSemantics) {
    MessageAddress empty;
    EXPECT_EQ(empty.kind, MessageAddressKind::NONE);
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_EQ(empty.ToString(), "NONE:");

    MessageAddress server(MessageAddressKind::SOCKET, "localhost:17975");
    // WithLogicalName returns a new address and leaves server unchanged; an empty name gives back
    // an address equal to server.
    MessageAddress heartbeat = server.WithLogicalName("heartbeat");
    EXPECT_EQ(heartbeat.ToString(), "SOCKET:localhost:17975?heartbeat");
    EXPECT_EQ(heartbeat.WithLogicalName(""), server);
    EXPECT_NE(heartbeat, server);
    // Equality takes in the kind, and compares the address text case-sensitively.
    EXPECT_NE(MessageAddress(MessageAddressKind::IPC, "localhost:17975"), server);
    EXPECT_NE(MessageAddress(MessageAddressKind::SOCKET, "LOCALHOST:17975"), server);

    MessageAddress copy = heartbeat;
    EXPECT_EQ(copy, heartbeat);
    // Printing and parsing again gives an equal address, logical name included.
    EXPECT_EQ(MessageAddress::FromString(copy.ToString()), copy);

    // Kind values outside the enumerators print as their number, and negative ones keep the minus
    // sign.
    MessageAddress odd(static_cast<MessageAddressKind>(7), "x");
    EXPECT_EQ(odd.ToString(), "7:x");
    MessageAddress negative(static_cast<MessageAddressKind>(-2), "y", "z");
    EXPECT_EQ(negative.ToString(), "-2:y?z");
}
