// Include from exactly one source file of a test binary: every test of that binary then runs with
// a private HOME and a private server registry name of its own, so the log files, backing files,
// registries and named objects that tests (and the servers they start) make never meet the user's
// own, nor those of another test of the same run (a binary run whole, shuffled or repeated). At
// the start of each test the process's cached home and configuration directories, program search
// path and process-wide registry are forgotten, so they follow the test's own. Second processes
// started by a test inherit the test's state from the environment.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "Directories.h"
#include "ExecutableUtils.h"
#include "ServerRegistry.h"
#include "TestSupport.h"

namespace testsupport {

class PrivateUserState {
public:
    PrivateUserState() {
        if (std::getenv("QZ_TEST_PRIVATE_STATE") != nullptr) {
            return;  // a second process of a test: it shares the test's state
        }
        unsetenv("USERPROFILE");
        unsetenv("QZ_TSY_ADDRESS");
        unsetenv("TSY_TEST_DIR");
        setenv("QZ_TEST_PRIVATE_STATE", "1", 1);
        // Whatever runs before the first test (static set-up) has a state of its own too.
        home_ = std::make_unique<TempDir>();
        Enter(*home_, "testRegistry." + std::to_string(getpid()));
        // The listeners own what is appended to them.
        ::testing::UnitTest::GetInstance()->listeners().Append(new PerTest());
    }

private:
    // Points the process at `home` and the registry `registry`, and forgets what it had cached.
    static void Enter(const TempDir& home, const std::string& registry) {
        setenv("HOME", home.Path().c_str(), 1);
        setenv("QZ_TSY_REGISTRY", registry.c_str(), 1);
        ForgetHomeAndConfigDirectories();
        ForgetExecutableSearchPath();
        ForgetProcessServerRegistry();
    }

    class PerTest : public ::testing::EmptyTestEventListener {
    public:
        void OnTestStart(const ::testing::TestInfo&) override {
            home_ = std::make_unique<TempDir>();
            Enter(*home_, "testRegistry." + std::to_string(getpid()) + "." + std::to_string(++tests_));
        }
        void OnTestEnd(const ::testing::TestInfo&) override {
            ForgetProcessServerRegistry();
            home_.reset();
        }

    private:
        std::unique_ptr<TempDir> home_;
        int tests_ = 0;
    };

    std::unique_ptr<TempDir> home_;
};

inline PrivateUserState privateUserState;

}  // namespace testsupport
