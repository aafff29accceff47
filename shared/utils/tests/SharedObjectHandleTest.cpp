#include "SharedObjectHandle.h"

#include <set>

#include <gtest/gtest.h>

TEST(SharedObjectHandle, EscapeNameKeepsSafeBytesAndRefusesBadNames) {
    struct Case {
        std::string name;
        std::string escaped;  // empty: refused
    };
    const Case cases[] = {
        {"cam_file.mem", "cam_file.mem"},
        {"Plain-Name.01", "Plain-Name.01"},
        {"a/b", "a%2Fb"},
        {"a_b", "a_b"},
        {"100%", "100%25"},
        {"x y~", "x%20y%7E"},
        {"../etc/passwd", "..%2Fetc%2Fpasswd"},
        {".", "."},
        {"\xff", "%FF"},
        {"", ""},
        {"..", ""},
        {std::string("a\0b", 3), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.escaped, SharedObjectHandle::EscapeName(c.name)) << c.name;
    }
}

TEST(SharedObjectHandle, LongNamesAreBoundedAndStayDistinct) {
    std::string base(300, 'x');
    std::set<std::string> seen;
    for (const std::string& name : {base, base + "y", base + "z", std::string(100, '/') + "a",
                                    "a" + std::string(100, '/'), std::string(66, '/') + "x"}) {
        std::string escaped = SharedObjectHandle::EscapeName(name);
        EXPECT_LE(escaped.size(), 200u) << name;
        EXPECT_TRUE(seen.insert(escaped).second) << "two names share " << escaped;
        size_t tilde = escaped.find('~');
        if (escaped.size() < name.size()) {
            ASSERT_NE(std::string::npos, tilde) << escaped;
            // The cut never splits an escape.
            std::string kept = escaped.substr(0, tilde);
            size_t percent = kept.rfind('%');
            EXPECT_TRUE(percent == std::string::npos || percent + 3 <= kept.size()) << kept;
        }
    }
    // An escaped name of exactly the bound is not cut.
    std::string fits(200, 'q');
    EXPECT_EQ(fits, SharedObjectHandle::EscapeName(fits));
}

TEST(SharedObjectHandle, ObjectPathsArePerUserAndPerKind) {
    std::string mutex = SharedObjectHandle::ObjectPath('m', "a/b");
    std::string memory = SharedObjectHandle::ObjectPath('s', "a/b");
    EXPECT_EQ("/dev/shm/qztsy-" + std::to_string(geteuid()) + "-m-a%2Fb", mutex);
    EXPECT_NE(mutex, memory);
    EXPECT_EQ("", SharedObjectHandle::ObjectPath('m', ".."));
}
