/*
 * Byte-level text helpers for logs and parsing: hex and escaped dumps, length cuts, ASCII
 * lowercasing, splitting by separator, by line and into shell-like arguments, plus in-place
 * replacement and prefix tests. None of them decodes UTF-8, so a length limit may cut a multi-byte
 * character in half. The predicates in the anonymous namespace define the byte classes: printable
 * ASCII for HexDump, and whitespace with and without the plain space for SplitArguments.
 */
#include "StringUtils.h"

#include <cctype>
#include <cstdio>
#include <string>

namespace {

bool IsPrintable(unsigned char byte) { return byte >= 0x20 && byte < 0x7f; }

bool IsTrailingSpace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool IsLeadingSpace(char c) { return c == ' ' || IsTrailingSpace(c); }

}  // namespace

// Builds a hex row of " xx" groups, then after a newline and tab the same bytes as text with
// non-printables shown as '.', so the bytes 'A', 0x01 give " 41 01\n\tA.".
std::string HexDump(const void* data, size_t length) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    std::string result;
    result.reserve(length * 4 + 2);
    // Fits the three characters of " %02x" plus the terminating zero.
    char hex[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof(hex), " %02x", bytes[i]);
        result += hex;
    }
    result += "\n\t";
    for (size_t i = 0; i < length; ++i) {
        result += IsPrintable(bytes[i]) ? static_cast<char>(bytes[i]) : '.';
    }
    return result;
}

// Bytes below 0x20 and DEL become \xNN, so a tab gives \x09, while bytes from 0x80 up pass through
// unchanged.
std::string EscapeControlBytes(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            result += escaped;
        } else {
            result += static_cast<char>(c);
        }
    }
    return result;
}

// A longer text keeps its first limit bytes plus a count of the rest, so 10 bytes with limit 4 end
// in " ... (6 more bytes)".
std::string CutForLog(const std::string& text, size_t limit) {
    if (text.size() <= limit) {
        return text;
    }
    return text.substr(0, limit) + " ... (" + std::to_string(text.size() - limit) + " more bytes)";
}

std::string ToLower(const std::string& text) {
    std::string result = text;
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return result;
}

// Splitting "a,,b," on "," gives ["a", "", "b", ""] with keepEmpty and ["a", "b"] without it; an
// empty text gives no fields, and an empty separator gives the whole text as one field.
std::vector<std::string> SplitString(const std::string& text, const std::string& separator, bool keepEmpty) {
    std::vector<std::string> fields;
    if (text.empty()) {
        return fields;
    }
    if (separator.empty()) {
        fields.push_back(text);
        return fields;
    }
    size_t position = 0;
    while (true) {
        size_t next = text.find(separator, position);
        std::string field = text.substr(position, next == std::string::npos ? std::string::npos : next - position);
        if (!field.empty() || keepEmpty) {
            fields.push_back(field);
        }
        if (next == std::string::npos) {
            break;
        }
        position = next + separator.size();
        if (position == text.size()) {
            if (keepEmpty) {
                fields.emplace_back();
            }
            break;
        }
    }
    return fields;
}

// Splits at '\n'. With keepLineEnds each line keeps its '\n' and any '\r' before it; otherwise one
// such '\r' is dropped too, so "a\r\nb\n" gives ["a", "b"]. A final '\n' adds no empty line, and
// an empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text, bool keepLineEnds) {
    std::vector<std::string> lines;
    size_t position = 0;
    while (position < text.size()) {
        size_t end = text.find('\n', position);
        if (end == std::string::npos) {
            lines.push_back(text.substr(position));
            break;
        }
        size_t length = end - position;
        if (keepLineEnds) {
            length += 1;
        } else if (length > 0 && text[end - 1] == '\r') {
            length -= 1;
        }
        lines.push_back(text.substr(position, length));
        position = end + 1;
    }
    return lines;
}

std::vector<std::string> SplitArguments(const std::string& text) {
    std::vector<std::string> arguments;
    size_t position = 0;
    while (position < text.size() && IsLeadingSpace(text[position])) {
        ++position;
    }
    // A double quote opens a quoted word only where a word may start directly: first in the text
    // or right after the one blank that ended the previous word.
    bool quoteMayOpen = true;
    while (position < text.size()) {
        if (quoteMayOpen && text[position] == '"') {
            size_t close = text.find('"', position + 1);
            std::string word =
                text.substr(position + 1, close == std::string::npos ? std::string::npos : close - position - 1);
            ReplaceAll(word, "\\ ", " ");
            while (!word.empty() && IsTrailingSpace(word.back())) {
                word.pop_back();
            }
            arguments.push_back(word);
            position = close == std::string::npos ? text.size() : close + 1;
        } else {
            // After extra spaces a quote no longer opens a quoted word, so in `x  "y"` the second
            // word keeps its quotes.
            while (position < text.size() && text[position] == ' ') {
                ++position;
            }
            if (position == text.size()) {
                break;
            }
            size_t end = text.find(' ', position);
            std::string word = text.substr(position, end == std::string::npos ? std::string::npos : end - position);
            if (!arguments.empty() && !arguments.back().empty() && arguments.back().back() == '\\') {
                arguments.back().back() = ' ';
                arguments.back() += word;
            } else {
                arguments.push_back(word);
            }
            position = end == std::string::npos ? text.size() : end;
        }
        quoteMayOpen = false;
        if (position < text.size() && text[position] == ' ') {
            ++position;
            quoteMayOpen = true;
        }
    }
    return arguments;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    // An empty pattern would match at every position, and the loop would never end.
    if (from.empty()) {
        return;
    }
    size_t position = 0;
    while ((position = text.find(from, position)) != std::string::npos) {
        text.replace(position, from.size(), to);
        // Skipping past the inserted text keeps it from matching again, so replacing "a" with "aa"
        // in "aa" gives "aaaa".
        position += to.size();
    }
}

bool ReplaceFirst(std::string& text, const std::string& from, const std::string& to) {
    size_t position = text.find(from);
    if (from.empty() || position == std::string::npos) {
        return false;
    }
    text.replace(position, from.size(), to);
    return true;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    // The text must be strictly longer than the prefix, so a text equal to it does not match and
    // StripPrefix never leaves an empty text.
    return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool StripPrefix(std::string& text, const std::string& prefix) {
    if (!StartsWith(text, prefix)) {
        return false;
    }
    text.erase(0, prefix.size());
    return true;
}

// Shows at most limit bytes. Line breaks, carriage returns, tabs and backslashes become
// two-character escapes, and other control bytes become \xNN. If any bytes were dropped, the full
// original length is appended.
std::string LogSafeText(const std::string& text, size_t limit) {
    static const char kHex[] = "0123456789abcdef";
    size_t shown = text.size() < limit ? text.size() : limit;
    std::string result;
    result.reserve(shown + 16);
    for (size_t i = 0; i < shown; ++i) {
        unsigned char byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
            case '\n':
                result += "\\n";
                break;
            case '\r':
                result += "\\r";
                break;
            case '\t':
                result += "\\t";
                break;
            case '\\':
                result += "\\\\";
                break;
            default:
                // Bytes from 0x80 on are kept: they carry the UTF-8 of names.
                if (byte < 0x20 || byte == 0x7f) {
                    result += "\\x";
                    result += kHex[byte >> 4];
                    result += kHex[byte & 0xf];
                } else {
                    result += static_cast<char>(byte);
                }
        }
    }
    if (shown < text.size()) {
        result += "...[cut: " + std::to_string(text.size()) + " bytes]";
    }
    return result;
}
