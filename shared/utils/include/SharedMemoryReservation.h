// Reserving the pages of an open shared-memory block up front.
//
// Creating or resizing a block only sets its length; its pages are found when first touched. A
// page that cannot be found then (the memory file system or the disk is full) kills whoever
// touched it with SIGBUS, which may be any process that maps the block. Reserving every page
// when the block is made turns that into an error for the one asking for the block.
#pragma once

#include "SharedMemory.h"

// Reserves every page of the open block `memory` at its current size. False, after a log line,
// when the pages cannot be had (or the block is not open).
bool ReserveSharedMemory(SharedMemory& memory);
