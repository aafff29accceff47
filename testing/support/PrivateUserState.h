// Include from exactly one source file of a test binary: every test of that binary then runs with
// a private HOME and a private server registry name, so the log files, backing files, registries
// and named objects that tests (and the servers they start) make never meet the user's own. CTest
// runs each test case in a process of its own, so each gets its own; second processes started by a
// test inherit the test's state from the environment.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

#include "TestSupport.h"

namespace testsupport {

class PrivateUserState {
public:
    PrivateUserState() {
        if (std::getenv("QZ_TEST_PRIVATE_STATE") != nullptr) {
            return;  // a second process of a test: it shares the test's state
        }
        home_ = std::make_unique<TempDir>();
        setenv("HOME", home_->Path().c_str(), 1);
        unsetenv("USERPROFILE");
        unsetenv("QZ_TSY_ADDRESS");
        unsetenv("TSY_TEST_DIR");
        setenv("QZ_TSY_REGISTRY", ("testRegistry." + std::to_string(getpid())).c_str(), 1);
        setenv("QZ_TEST_PRIVATE_STATE", "1", 1);
    }

private:
    std::unique_ptr<TempDir> home_;
};

inline PrivateUserState privateUserState;

}  // namespace testsupport
