// Byte-string helpers: hex dumps, lower-casing, splitting, replacing and prefixes. No character
// set is assumed; classification is that of the "C" locale.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// " xx" per byte (lower-case hex), then a line feed and a tab, then each byte when printable,
// else '.'. No final line break.
std::string HexDump(const void* data, size_t length);

// The text as it can be shown in a log line: every control byte (below 0x20, and 0x7f) written
// as "\x" and two lower-case hexadecimal digits, every other byte unchanged.
std::string EscapeControlBytes(const std::string& text);

// Its first `limit` bytes, followed by " ... (N more bytes)" when it is longer: for showing
// outside text of any length in a log line.
std::string CutForLog(const std::string& text, size_t limit);

// A copy with every byte lower-cased.
std::string ToLower(const std::string& text);

// The fields between occurrences of `separator`. Empty fields (a separator at either end, or two
// in a row) are kept only with `keepEmpty`. An empty text gives no fields; an empty separator
// gives the whole text as one field.
std::vector<std::string> SplitString(const std::string& text, const std::string& separator, bool keepEmpty = false);

// Lines ended by line feeds. Without `keepLineEnds` the line feed and one carriage return before
// it are dropped. Text after the last line feed forms a last line; no empty last line otherwise.
std::vector<std::string> SplitLines(const std::string& text, bool keepLineEnds = false);

// Command-line style words separated by blanks. A word opened by a double quote (first in the
// text or right after the single blank ending the previous word) runs to the next double quote;
// inside it "\ " reads as a blank and trailing tabs and line ends are dropped. A word ending in a
// backslash is joined by a blank to the next unquoted word ("a\ b" is one word "a b").
std::vector<std::string> SplitArguments(const std::string& text);

// Replaces every occurrence of `from` in place; replacement text is never searched again. An
// empty `from` changes nothing.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to);

// Replaces the first occurrence of `from` in place; false when there is none.
bool ReplaceFirst(std::string& text, const std::string& from, const std::string& to);

// True only when `text` is strictly longer than `prefix` and begins with it.
bool StartsWith(const std::string& text, const std::string& prefix);

// When StartsWith holds, removes the prefix in place and returns true.
bool StripPrefix(std::string& text, const std::string& prefix);

// How many bytes of an outside text a log line shows at most.
constexpr size_t kLogTextLimit = 512;

// Text that came from outside the process (a client's type names, device and channel names,
// payload texts, a peer's answers) made fit for one log line: control bytes and backslashes are
// escaped (\n, \r, \t, \\, \xHH), so that the text cannot start a line of its own or steer a
// terminal, and only its first `limit` bytes are shown, followed by "...[cut: N bytes]" with its
// whole length when it was longer.
std::string LogSafeText(const std::string& text, size_t limit = kLogTextLimit);
