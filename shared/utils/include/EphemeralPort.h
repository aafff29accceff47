// A TCP port on 127.0.0.1 that is free right now. It is not reserved: the caller binds it
// afterwards, and another process may take it in between.
#pragma once

#include <cstdint>

// Sets `port` to a free port and returns true; sets it to 0 and returns false after an error
// record when the system cannot give one.
bool GetEphemeralPort(uint32_t& port);
