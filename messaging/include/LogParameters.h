// Where the logging library meets the server: the log file opened at start-up, and the two
// requests that read and change the logging settings of a running server.
#pragma once

#include "AMessage.h"
#include "AMessagePipeRequestReply.h"

// Makes sure the process logs to a file from its start and opens that file at once, so that its
// banner and any trouble with it show at start-up. Messages logged meanwhile (opening notices,
// failures) go to standard error only. With TSY_TEST_DIR set and no log file chosen by the
// options, the log is TSYTests.log in that directory.
void SetUpFileLogging();

// Answers qz.tsy.GetLogParameters with the command-line words of the present logging settings
// and "--logfile" and the path of every log file.
bool HandleGetLogParameters(AMessagePipeRequestReply* pipe, const AMessage* message);

// Applies the logging options of qz.tsy.SetLogParameters to the process logger and answers with
// the empty reply, or with a qz.tsy.Error holding the complaints. A request that does not decode,
// that holds a word with a control character or longer than a path, or that names a log file
// outside the log directory, is refused and changes nothing: over the wire a log file is named by
// a plain file name, neither empty nor starting with '.', which is placed in the directory of the
// present log file (the default log directory when there is none). The log file stays in that
// directory whatever the words do.
bool HandleSetLogParameters(AMessagePipeRequestReply* pipe, const AMessage* message);
