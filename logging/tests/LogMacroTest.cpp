/*
 * Checks that a trace macro at verbosity 3 does not evaluate its arguments.
 */
#include <gtest/gtest.h>

#include "Log.h"

TEST(LogMacro, DisabledLevelDoesNotEvaluateArguments) {
    int evaluated = 0;
    auto count = [&] { return ++evaluated; };
    GetLogger().SetVerbosity(3);
    QZLOG_TRACE("%d", count());
    EXPECT_EQ(evaluated, 0);
}
