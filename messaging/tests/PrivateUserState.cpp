// Every test of this binary runs with a private HOME and a private server registry name, so log
// files, registries and named objects that tests make never meet the user's own.
#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

#include "TestSupport.h"

namespace {

class PrivateUserState {
public:
    PrivateUserState() {
        home = std::make_unique<testsupport::TempDir>();
        setenv("HOME", home->Path().c_str(), 1);
        unsetenv("USERPROFILE");
        unsetenv("QZ_TSY_ADDRESS");
        unsetenv("TSY_TEST_DIR");
        setenv("QZ_TSY_REGISTRY", ("testRegistry." + std::to_string(getpid())).c_str(), 1);
    }

private:
    std::unique_ptr<testsupport::TempDir> home;
};

PrivateUserState privateUserState;

}  // namespace
