// This binary's tests run with a private HOME and server registry.
#include "PrivateUserState.h"
