// The messaging tests' log capture, shared rather than copied.
#pragma once

#include "LogCapture.h"
