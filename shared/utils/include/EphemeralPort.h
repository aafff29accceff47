// A TCP port on 127.0.0.1 that is free right now. An ephemeral port is not reserved: the caller
// binds it afterwards, and another process may take it in between. A reserved port is kept out of
// the system's own choices for a while (see GetReservedPort).
#pragma once

#include <cstdint>

// Sets `port` to a free port and returns true; sets it to 0 and returns false after an error
// record when the system cannot give one.
bool GetEphemeralPort(uint32_t& port);

// As GetEphemeralPort, for a port that this process binds itself later, after handing it to others
// (a port forward that leads to it): a connection to the port is closed from its listening side
// first, which leaves the port in TIME_WAIT for about a minute. Meanwhile the system gives it to
// nobody who asks for a free port (a bind to port 0, or the local end of an outgoing connection),
// while a listener that allows address reuse (any ZeroMQ socket's) binds it at once.
bool GetReservedPort(uint32_t& port);
