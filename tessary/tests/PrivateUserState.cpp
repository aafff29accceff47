// Every test of this binary runs with a private HOME and a private server registry name, so the
// log files, registries and named objects that tests (and the servers they start) make never meet
// the user's own. CTest runs each test case in a process of its own, so each gets its own.
#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

#include "TestSupport.h"

namespace {

class PrivateUserState {
public:
    PrivateUserState() {
        home_ = std::make_unique<testsupport::TempDir>();
        setenv("HOME", home_->Path().c_str(), 1);
        unsetenv("USERPROFILE");
        unsetenv("TSY_TEST_DIR");
        setenv("QZ_TSY_REGISTRY", ("tessaryTestRegistry." + std::to_string(getpid())).c_str(), 1);
    }

private:
    std::unique_ptr<testsupport::TempDir> home_;
};

PrivateUserState privateUserState;

}  // namespace
