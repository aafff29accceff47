// Reserving the pages of an open shared-memory block up front.
//
// A page of a block that is found only when first touched, and cannot be found then (the memory
// file system or the disk is full), kills whoever touched it with SIGBUS, which may be any process
// that maps the block. Blocks this process creates or resizes have their pages reserved already;
// a block it joined may come from a program that only set its length. Reserving every page up
// front turns that into an error for the one asking for the block.
#pragma once

#include "SharedMemory.h"

// Reserves every page of the open block `memory` at its current size. False, after a log line and
// with errno set, when the pages cannot be had (or the block is not open).
bool ReserveSharedMemory(SharedMemory& memory);
