// Console handler on standard output (info, verbose and trace records) or standard error (fatal,
// error and warning records), with escape-sequence colours.
#pragma once

#include "BaseStdioLogHandler.h"

class StdioLogHandler : public BaseStdioLogHandler {
public:
    // `target` is 0 (standard output) or 1 (standard error); anything else aborts. Colour is on
    // when the stream is a terminal, unless QZLOG_COLOR says otherwise.
    StdioLogHandler(Logger* owner, int target);

    // Composes the whole line and hands it to the stream in one write. After a failed write the
    // handler stays silent for good.
    void Write(const LogRecord& record) override;

    // The line Write would print for `record`, or empty when this handler does not show it.
    std::string FormatLine(const LogRecord& record) const;
};
