// Everything through which the system touches the operating system's files, directories,
// executables, threads and error texts, in one include.
#pragma once

#include "Directories.h"
#include "ExecutableUtils.h"
#include "FileUtils.h"
#include "PathUtils.h"
#include "SystemInfo.h"
#include "ThreadName.h"
