/*
 * Each thread's mark starts false, and only a guard on that thread changes it.
 */
#include "FileLogReentryGuard.h"

thread_local bool FileLogReentryGuard::active_ = false;
