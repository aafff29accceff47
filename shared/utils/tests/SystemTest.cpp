/*
 * Tests thread naming and system queries. Names are per thread, an unnamed thread reports a
 * decimal id, and a long name is cut to 255 bytes. The system tests check error texts, page
 * rounding, the OS version and name, and the count of open descriptors against RLIMIT_NOFILE.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "SystemInfo.h"
#include "ThreadName.h"

TEST(ThreadNameTest, UnnamedThreadShowsItsIdThenItsName) {
    std::string unnamed;
    std::string again;
    std::string named;
    std::string longName;
    std::thread worker([&] {
        unnamed = GetCurrentThreadName();
        again = GetCurrentThreadName();
        SetCurrentThreadName("SyncCtrl:block");
        named = GetCurrentThreadName();
        SetCurrentThreadName(std::string(300, 'x'));
        longName = GetCurrentThreadName();
    });
    worker.join();
    EXPECT_FALSE(unnamed.empty());
    // The name of an unnamed thread consists only of decimal digits.
    EXPECT_EQ(unnamed.find_first_not_of("0123456789"), std::string::npos) << unnamed;
    EXPECT_EQ(again, unnamed);
    EXPECT_EQ(named, "SyncCtrl:block");
    // A 300-byte name comes back cut to 255 bytes.
    EXPECT_EQ(longName, std::string(255, 'x'));
}

TEST(ThreadNameTest, NamesArePerThread) {
    SetCurrentThreadName("main-test");
    std::string other;
    std::thread worker([&] {
        SetCurrentThreadName("worker");
        other = GetCurrentThreadName();
    });
    worker.join();
    EXPECT_EQ(other, "worker");
    EXPECT_EQ(GetCurrentThreadName(), "main-test");
}

TEST(SystemInfoTest, ErrorTexts) {
    EXPECT_EQ(GetSystemErrorText(ENOENT), "No such file or directory");
    // An unknown code shows in decimal and in hex, and -1 appears as the 32-bit ffffffff. For
    // example, 123456 is 0x1e240.
    EXPECT_EQ(GetSystemErrorText(123456), "Error code 123456 (1e240)");
    EXPECT_EQ(GetSystemErrorText(-1), "Error code -1 (ffffffff)");
}

TEST(SystemInfoTest, PageRounding) {
    size_t page = GetPageSize();
    ASSERT_GT(page, 0u);
    // A power of two has no bits in common with itself minus one.
    EXPECT_EQ(page & (page - 1), 0u);
    // Zero rounds up to one page, not to zero.
    EXPECT_EQ(RoundUpToPageSize(0), page);
    EXPECT_EQ(RoundUpToPageSize(1), page);
    EXPECT_EQ(RoundUpToPageSize(page), page);
    EXPECT_EQ(RoundUpToPageSize(page + 1), 2 * page);
}

TEST(SystemInfoTest, OperatingSystem) {
    int major = -1;
    int minor = -1;
    EXPECT_TRUE(GetOSVersion(major, minor));
    EXPECT_GT(major, 0);
    EXPECT_GE(minor, 0);
    EXPECT_EQ(GetOSName(), "Linux");
}

TEST(SystemInfoTest, OpenFilesAreCountedAgainstTheLimit) {
    const size_t before = CountOpenFiles();
    ASSERT_GT(before, 0u);
    std::vector<int> opened;
    for (int i = 0; i < 10; ++i) {
        // Each dup of descriptor 0 adds exactly one open descriptor, so the count must rise by 10.
        opened.push_back(dup(0));
        ASSERT_GE(opened.back(), 0);
    }
    EXPECT_EQ(CountOpenFiles(), before + 10);
    for (int fd : opened) {
        close(fd);
    }
    EXPECT_EQ(CountOpenFiles(), before);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // An unlimited soft limit is reported as SIZE_MAX.
    EXPECT_EQ(GetOpenFileLimit(), limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(limit.rlim_cur));
}
