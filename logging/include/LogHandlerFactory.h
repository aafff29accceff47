// Makes the handler of a log target and applies the colour environment variable.
#pragma once

#include <memory>

#include "LogHandler.h"

// Target 0 or 1: a console handler on standard output or standard error; target 2: a file handler
// on the default log path. Any other target: a complaint on standard error and null.
std::shared_ptr<LogHandler> CreateLogHandler(Logger* owner, int target);

// QZLOG_COLOR unset: false, nothing changed. Set to exactly "0", "off", "no" or "false": colour off;
// set to anything else (empty included): colour on. True when the variable decided.
bool ApplyLogColorEnvironment(LogHandler& handler);
