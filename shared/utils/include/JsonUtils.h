// Reading JSON data files into Json::Value, with "Includes" members that pull other files in.
//
// An object at any depth may hold "Includes": an array of file names. Each named file is found
// (beside the including file, then in the data directory), loaded with its own includes, and
// merged into that object; the member is then gone. Values written in the including file win over
// included scalars; objects and arrays from included files fill in and extend. A file that would
// include itself, directly or through others, is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include <json/json.h>

#include "JsonFieldUtils.h"

// The largest JSON file read. Manifests and settings are a few KiB; this leaves room for
// generated ones a thousand times larger, while a wrong file (a log, a disk image) is refused
// before it is read into memory.
constexpr uint64_t kMaxJsonFileSize = 16u << 20;

// The longest array that merging includes may build. Real files hold hundreds of elements.
constexpr uint64_t kMaxMergedArrayLength = 100000;

// Loads a file with its includes. On failure logs one error holding every problem found.
//
// Only regular files up to kMaxJsonFileSize are read (a FIFO, a device or a directory is refused
// without waiting). A file included from several places is read, and its own includes merged,
// once per load; later includes reuse that content. `stopRequested`, when given, is asked before
// each file: once it answers true the load fails with a line saying so.
bool GetJsonRootOfFile(const std::string& path, Json::Value& root,
                       const std::function<bool()>& stopRequested = std::function<bool()>());

// The same, writing the problems to `errors` instead of logging them. Every refusal names the
// file and the reason (missing, empty, not a regular file, too large, a syntax error).
bool GetJsonRootOfFile(const std::string& path, Json::Value& root, std::ostream& errors,
                       const std::function<bool()>& stopRequested = std::function<bool()>());

// Reads a whole JSON file into `text`: a regular file, not empty, at most kMaxJsonFileSize
// bytes. False with `reason` naming the file and what is wrong otherwise.
bool ReadJsonFile(const std::string& path, std::string& text, std::string& reason);

// Parses a text (comments allowed); the parser's messages go to `errors`.
bool GetJsonRootOfString(const std::string& text, Json::Value& root, std::ostream& errors);

// The whole file byte for byte, or an empty text (after an error record) when ReadJsonFile
// refuses it.
std::string JsonFileToString(const std::string& path);

// The first existing file of: `directory` + name, data directory + name, data directory + base
// name. Empty when none exists.
std::string FindJsonDataFile(const std::string& directory, const std::string& name);

// Walks `value` and processes every "Includes" member found, relative to `directory`. `context`
// names the value's place in messages. Goes on after a failure; true when nothing failed.
bool ExpandIncludes(const std::string& context, const std::string& directory, Json::Value& value,
                    std::ostream& errors);

// Removes the "Includes" member of `object` and merges the files it names into the object.
bool ProcessIncludes(const std::string& context, const std::string& directory, Json::Value& object,
                     std::ostream& errors);

// Merges `included` into `existing`; see the rules above. False (with a message) when an array
// meets an object.
bool MergeJsonValues(const std::string& context, const Json::Value& included, Json::Value& existing,
                     std::ostream& errors);
