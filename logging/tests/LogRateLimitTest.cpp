/*
 * Exercises a rate limit of three lines per five-second period. Calls past the limit are counted,
 * and the first line admitted in the next period reports that count as a note to append.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "LogRateLimit.h"

using std::chrono::milliseconds;

TEST(LogRateLimitTest, AFewLinesPerPeriodAndACountOfTheRest) {
    LogRateLimit limit(3, std::chrono::seconds(5));
    const LogRateLimit::Clock::time_point start = LogRateLimit::Clock::now();
    // Starts nonzero, so the later expectation of 0 shows that Allow wrote the count.
    uint64_t heldBack = 99;
    int allowed = 0;
    for (int i = 0; i < 1000; ++i) {
        allowed += limit.Allow(&heldBack, start + milliseconds(i)) ? 1 : 0;
    }
    EXPECT_EQ(allowed, 3);
    EXPECT_EQ(heldBack, 0u);
    // The next period lets lines through again, the first of them telling what was left out.
    EXPECT_TRUE(limit.Allow(&heldBack, start + milliseconds(5000)));
    // 997 is the 1000 calls of the first period less the 3 admitted.
    EXPECT_EQ(heldBack, 997u);
    EXPECT_EQ(LogRateLimit::HeldBackNote(heldBack), " (997 more like it not logged)");
    EXPECT_TRUE(limit.Allow(&heldBack, start + milliseconds(5001)));
    EXPECT_EQ(heldBack, 0u);
    EXPECT_EQ(LogRateLimit::HeldBackNote(heldBack), "");
}
