// What the shared-memory tests do with a block through the client accessor, as a client program
// does it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>

#include "SharedMemoryAccessor.h"
#include "TestSupport.h"

namespace testclient {

// Writes `byte` over the whole block and unlocks: the generation reached, 0 when the lock failed.
inline uint64_t FillBlock(SharedMemoryAccessor& accessor, char byte) {
    void* bytes = accessor.Lock(SharedMemory::Access::ReadWrite, 1000);
    EXPECT_NE(bytes, nullptr);
    if (bytes == nullptr) {
        return 0;
    }
    std::memset(bytes, byte, accessor.GetSize());
    uint64_t next = accessor.NextGeneration();
    EXPECT_TRUE(accessor.Unlock(nullptr, qz::bd::BufferDescriptor(), 0, SharedMemoryAccessor::kToEnd));
    return next;
}

// A local client that looks at its block now and then while something else goes on: it takes the
// block's lock every 20 ms on a thread of its own and keeps the longest wait for it.
class LockWatch {
public:
    explicit LockWatch(SharedMemoryAccessor& accessor)
        : thread([this, &accessor] {
              while (watching) {
                  const auto start = std::chrono::steady_clock::now();
                  if (accessor.Lock(SharedMemory::Access::Read, 10000) == nullptr) {
                      ++failed;
                      continue;
                  }
                  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start);
                  longest = std::max(longest.load(), waited);
                  accessor.Unlock();
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~LockWatch() { Stop(); }
    LockWatch(const LockWatch&) = delete;
    LockWatch& operator=(const LockWatch&) = delete;

    void Stop() {
        watching = false;
        if (thread.joinable()) {
            thread.join();
        }
    }
    // Read after Stop.
    std::chrono::milliseconds Longest() const { return longest.load(); }
    int Failed() const { return failed.load(); }

private:
    std::atomic<bool> watching{true};
    std::atomic<std::chrono::milliseconds> longest{std::chrono::milliseconds(0)};
    std::atomic<int> failed{0};
    std::thread thread;
};

// A local client that holds its block on a thread of its own, from when it gets it until told to
// let go; `whileHeld` runs as soon as it holds it (a write, announced at once, say).
class ClientHold {
public:
    explicit ClientHold(SharedMemoryAccessor& accessor, std::function<void(char*)> whileHeld = nullptr)
        : thread([this, &accessor, whileHeld] {
              auto* data = static_cast<char*>(accessor.Lock(SharedMemory::Access::ReadWrite, 60000));
              if (data != nullptr && whileHeld) {
                  whileHeld(data);
              }
              held = data != nullptr ? 1 : -1;
              while (!released) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
              if (data != nullptr) {
                  accessor.Unlock();
              }
          }) {}
    ~ClientHold() { Release(); }
    ClientHold(const ClientHold&) = delete;
    ClientHold& operator=(const ClientHold&) = delete;

    // Whether the client got the block (within a minute).
    bool WaitUntilHeld() {
        return testsupport::WaitFor([&] { return held != 0; }, std::chrono::seconds(60)) && held == 1;
    }
    // Lets go of the block, once.
    void Release() {
        released = true;
        if (thread.joinable()) {
            thread.join();
        }
    }

private:
    std::atomic<int> held{0};
    std::atomic<bool> released{false};
    std::thread thread;
};

}  // namespace testclient
