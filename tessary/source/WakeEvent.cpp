#include "WakeEvent.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

WakeEvent::WakeEvent() : descriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeEvent::~WakeEvent() {
    if (descriptor >= 0) {
        ::close(descriptor);
    }
}

void WakeEvent::Signal() {
    if (descriptor >= 0) {
        const uint64_t one = 1;
        // Only fails when the counter is full, which leaves it readable all the same.
        (void)!::write(descriptor, &one, sizeof one);
    }
}

void WakeEvent::Clear() {
    if (descriptor >= 0) {
        uint64_t count = 0;
        (void)!::read(descriptor, &count, sizeof count);
    }
}
