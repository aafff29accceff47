// A descriptor that one thread makes readable to wake another from a poll: an eventfd, closed
// with its owner.
#pragma once

class WakeEvent {
public:
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    // -1 when the system gave no descriptor: a waiter must then fall back to waiting with a
    // time-out.
    int GetDescriptor() const { return descriptor; }
    // Makes the descriptor readable until Clear; safe from any thread.
    void Signal();
    // Makes it unreadable again, for a waiter that took what the signal announced.
    void Clear();

private:
    int descriptor = -1;
};
