// Every test of this binary runs with a private HOME and a private server registry name, so the
// backing files, registries and named objects that tests make never meet the user's own. Second
// processes started by a test inherit both from the environment.
#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

#include "TestSupport.h"

namespace {

class PrivateUserState {
public:
    PrivateUserState() {
        if (std::getenv("QZ_TEST_PRIVATE_STATE") != nullptr) {
            return;  // a second process of a test: it shares the test's state
        }
        home_ = std::make_unique<testsupport::TempDir>();
        setenv("HOME", home_->Path().c_str(), 1);
        unsetenv("USERPROFILE");
        setenv("QZ_TSY_REGISTRY", ("testRegistry." + std::to_string(getpid())).c_str(), 1);
        setenv("QZ_TEST_PRIVATE_STATE", "1", 1);
    }

private:
    std::unique_ptr<testsupport::TempDir> home_;
};

PrivateUserState privateUserState;

}  // namespace
