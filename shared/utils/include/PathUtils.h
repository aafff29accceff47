// Path texts: separators, absolute paths, base and directory names, relative paths, extensions.
// On Linux only '/' separates path components; a backslash is an ordinary file-name character.
// Directory texts built here end with '/', so a file name can be appended directly.
#pragma once

#include <string>

// The text when it ends with '/'; otherwise the text and '/'; "./" for an empty text.
std::string EnsureTrailingSeparator(const std::string& text);

// False for an empty text. With `separator` not 0, whether the last character is it; with 0,
// whether the last character is '/'.
bool EndsWithSeparator(const std::string& text, char separator = 0);

// True when the text starts with '/'.
bool IsAbsolutePath(const std::string& text);

// The full path of `text`, taken from the working directory when relative, with "." and ".."
// resolved on the text (the path need not exist, links are not followed). A trailing '/' of
// `text` is kept. An empty text comes back empty.
std::string GetAbsolutePath(const std::string& text);

// The part after the last '/', or the whole text when it has none.
std::string GetBaseName(const std::string& text);

// The part up to and including the last '/', or "./" when the text has none.
std::string GetDirectoryName(const std::string& text);

// `target` relative to `baseDirectory`, climbing with "../" as needed; both are made absolute
// first.
std::string GetRelativePath(const std::string& baseDirectory, const std::string& target);

// `name` followed by `extension` when `name` holds no '.', else `name`.
std::string AddDefaultExtension(const std::string& name, const std::string& extension);

// `name` cut before its last '.' (anywhere in the text); unchanged without a '.'.
std::string RemoveExtension(const std::string& name);
