/*
 * Binds a caller-owned atomic flag to the calling thread only. IsRequested is false while nothing
 * is bound, and Bind(nullptr) unbinds.
 */
#include "WaitCancellation.h"

namespace {

thread_local const std::atomic<bool>* boundFlag = nullptr;

}  // namespace

void WaitCancellation::Bind(const std::atomic<bool>* flag) { boundFlag = flag; }

bool WaitCancellation::IsBound() { return boundFlag != nullptr; }

bool WaitCancellation::IsRequested() { return boundFlag != nullptr && boundFlag->load(); }

const std::atomic<bool>* WaitCancellation::Current() { return boundFlag; }
