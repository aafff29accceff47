// Every test in this executable sees a private home directory, so that the default log file and
// configuration directory never touch the user's real ones. Set before any test runs: the home
// and configuration directories are worked out once per process.
#include <cstdlib>

#include "TestSupport.h"

namespace {

struct PrivateHome {
    PrivateHome() {
        setenv("HOME", home.Path().c_str(), 1);
        unsetenv("USERPROFILE");
        unsetenv("QZLOG_COLOR");
    }
    testsupport::TempDir home;
};

PrivateHome privateHome;

}  // namespace
