/*
 * Loads JSON configuration files in which any object may hold an "Includes" array of other files
 * to merge into it. GetJsonRootOfFile reads a bounded regular file and parses it. ExpandIncludes
 * then walks the tree and hands each Includes array to ProcessIncludes, which locates each file
 * with FindJsonDataFile, loads it through GetJsonRootOfFile and merges it with MergeJsonValues. A
 * thread-local LoadState spans one top-level load: it detects include cycles, memoises each file's
 * outcome so shared includes are read once, and carries the stop callback into nested loads.
 */
#include "JsonUtils.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "Directories.h"
#include "FileUtils.h"
#include "Log.h"
#include "PathUtils.h"
#include "UniqueFd.h"

namespace {

const char kIncludesKey[] = "Includes";
// Prefix of the reason ReadJsonFile gives for open failures; ReadJsonFileNotingOpenFailure matches
// it to tell those from other failures.
const char kCannotOpen[] = "cannot open ";

// One load: a top-level GetJsonRootOfFile and every file it includes, on one thread.
struct LoadState {
    // Counts nested GetJsonRootOfFile calls; 0 means no load is running on this thread.
    int depth = 0;
    // Files being loaded, outermost first: an include of one of them is a cycle.
    std::vector<std::string> beingLoaded;
    // Every file loaded so far in this load, by canonical path, with its includes merged (or
    // its failure), so that a file included from many places is read and merged once.
    std::map<std::string, std::pair<bool, Json::Value>> loaded;
    std::function<bool()> stopRequested;
};

// thread_local so loads on different threads keep separate cycle lists and memo tables.
thread_local LoadState load;

std::string CanonicalPath(const std::string& path) {
    char resolved[PATH_MAX];
    // realpath resolves symlinks and "..", so two spellings of one file share a key; for a missing
    // file it fails and the plain absolute path is used.
    if (realpath(path.c_str(), resolved) != nullptr) {
        return resolved;
    }
    return GetAbsolutePath(path);
}

// Enters one file of the load; the outermost file starts the load afresh and ends it.
class LoadingGuard {
public:
    LoadingGuard(const std::string& key, const std::function<bool()>& stopRequested) {
        // Only the outermost guard resets the state, so nested includes share the memo table and
        // the first stopRequested; a callback passed to an inner call is ignored.
        if (load.depth++ == 0) {
            load = LoadState();
            load.depth = 1;
            load.stopRequested = stopRequested;
        }
        load.beingLoaded.push_back(key);
    }
    ~LoadingGuard() {
        load.beingLoaded.pop_back();
        // Clearing at the end means the next top-level load rereads files that may have changed.
        if (--load.depth == 0) {
            load = LoadState();
        }
    }
    LoadingGuard(const LoadingGuard&) = delete;
    LoadingGuard& operator=(const LoadingGuard&) = delete;
};

bool IsScalarOrNull(const Json::Value& value) { return !value.isObject() && !value.isArray(); }

const char* KindOfFile(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

}  // namespace

bool ReadJsonFile(const std::string& path, std::string& text, std::string& reason) {
    text.clear();
    reason.clear();
    // Non-blocking, so that opening a FIFO does not wait for a writer; only regular files are read.
    UniqueFd file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.IsValid()) {
        reason = kCannotOpen + ("'" + path + "': ") + std::strerror(errno);
        return false;
    }
    struct stat status;
    if (fstat(file.Get(), &status) != 0) {
        reason = "cannot query '" + path + "': " + std::strerror(errno);
        return false;
    }
    // Checking the opened descriptor rather than the path means the type and size checks apply to
    // the very file that is read.
    if (!S_ISREG(status.st_mode)) {
        reason = "'" + path + "' is " + KindOfFile(status.st_mode) + ", not a regular file";
        return false;
    }
    if (static_cast<uint64_t>(status.st_size) > kMaxJsonFileSize) {
        reason = "'" + path + "' is larger than " + std::to_string(kMaxJsonFileSize) + " bytes (" +
                 std::to_string(status.st_size) + " bytes)";
        return false;
    }
    // One allocation covers a file that does not change; the size is already known to be within
    // kMaxJsonFileSize.
    text.reserve(static_cast<size_t>(status.st_size));
    char buffer[65536];
    ssize_t count;
    // The file may grow while it is read: never more than the limit.
    while ((count = read(file.Get(), buffer, sizeof(buffer))) != 0) {
        if (count < 0) {
            // EINTR is retried; O_NONBLOCK has no effect on reads of regular files.
            if (errno == EINTR) {
                continue;
            }
            reason = "cannot read '" + path + "': " + std::strerror(errno);
            return false;
        }
        text.append(buffer, static_cast<size_t>(count));
        if (text.size() > kMaxJsonFileSize) {
            reason = "'" + path + "' is larger than " + std::to_string(kMaxJsonFileSize) + " bytes";
            text.clear();
            return false;
        }
    }
    // A zero-byte file is an error, not an empty document.
    if (text.empty()) {
        reason = "'" + path + "' is empty";
        return false;
    }
    return true;
}

namespace {

// ReadJsonFile, with the error record that a file that cannot be opened has always had.
bool ReadJsonFileNotingOpenFailure(const std::string& path, std::string& text, std::string& reason) {
    if (ReadJsonFile(path, text, reason)) {
        return true;
    }
    // Only "cannot open" failures get this extra line; the reason itself is left for the caller to
    // report.
    if (reason.compare(0, std::strlen(kCannotOpen), kCannotOpen) == 0) {
        QZLOG_ERROR("Failed to open %s", path.c_str());
    }
    return false;
}

}  // namespace

std::string JsonFileToString(const std::string& path) {
    std::string text;
    std::string reason;
    if (!ReadJsonFileNotingOpenFailure(path, text, reason)) {
        // On any failure the returned text is empty, since ReadJsonFile clears it.
        QZLOG_ERROR("%s", reason.c_str());
    }
    return text;
}

bool GetJsonRootOfString(const std::string& text, Json::Value& root, std::ostream& errors) {
    Json::CharReaderBuilder builder;
    // Comments are dropped rather than kept attached to values.
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string messages;
    try {
        if (reader->parse(text.data(), text.data() + text.size(), &root, &messages)) {
            return true;
        }
    } catch (const std::exception& error) {
        // The parser throws on input nested beyond its stack limit.
        messages = error.what();
        messages += "\n";
    }
    // Receives the parser's messages or the exception text.
    errors << messages;
    return false;
}

bool GetJsonRootOfFile(const std::string& path, Json::Value& root, std::ostream& errors,
                       const std::function<bool()>& stopRequested) {
    // Keying by canonical path catches cycles and memo hits whatever relative spelling an include
    // uses.
    std::string key = CanonicalPath(path);
    // beingLoaded is the chain from the top-level file to this one; e.g. a including b including a
    // fails at the second a.
    if (std::find(load.beingLoaded.begin(), load.beingLoaded.end(), key) != load.beingLoaded.end()) {
        errors << "'" << path << "' includes itself (directly or through other files)\n";
        return false;
    }
    // On a memo hit root gets the stored value, null after a failure, and the stored outcome is
    // returned without rereading.
    auto done = load.loaded.find(key);
    if (done != load.loaded.end()) {
        root = done->second.second;
        if (!done->second.first) {
            errors << "'" << path << "' failed to load before\n";
        }
        return done->second.first;
    }
    // Comes after the cycle and memo checks, so a refused include is never pushed onto beingLoaded
    // and never counted in depth.
    LoadingGuard guard(key, stopRequested);
    // Between files, not within one: a file is read and merged whole or not at all.
    if (load.stopRequested && load.stopRequested()) {
        errors << "loading '" << path << "' stopped: the server is stopping\n";
        return false;
    }
    bool ok = false;
    std::string text;
    std::string reason;
    if (!ReadJsonFileNotingOpenFailure(path, text, reason)) {
        errors << reason << "\n";
    } else if (GetJsonRootOfString(text, root, errors) &&
               ExpandIncludes(path, GetDirectoryName(path), root, errors)) {
        QZLOG_VERBOSE("%s", ("JSON content from " + path + ":\n" + root.toStyledString()).c_str());
        ok = true;
    }
    // A stop is no property of the file: it is not remembered as its failure.
    if (!(load.stopRequested && load.stopRequested())) {
        // A failure is stored with a null value, so later includes of the same file report "failed
        // to load before".
        load.loaded[key] = std::make_pair(ok, ok ? root : Json::Value());
    }
    return ok;
}

bool GetJsonRootOfFile(const std::string& path, Json::Value& root, const std::function<bool()>& stopRequested) {
    std::ostringstream errors;
    if (!GetJsonRootOfFile(path, root, errors, stopRequested)) {
        // errors has gathered every message from the nested loads, logged here as one entry.
        QZLOG_ERROR("Failed to parse JSON file '%s'\n%s", path.c_str(), errors.str().c_str());
        return false;
    }
    return true;
}

std::string FindJsonDataFile(const std::string& directory, const std::string& name) {
    std::string dataDirectory = GetDataDirectory();
    // Tried in order: beside the including file, then the data directory with the name as given,
    // then with its base name only; e.g. "sub/x.json" ends with data+"x.json". IsFile accepts any
    // non-directory, and ReadJsonFile later rejects non-regular files.
    const std::string candidates[] = {directory + name, dataDirectory + name, dataDirectory + GetBaseName(name)};
    for (const std::string& candidate : candidates) {
        QZLOG_VERBOSE("Trying %s", candidate.c_str());
        if (IsFile(candidate)) {
            return candidate;
        }
    }
    QZLOG_VERBOSE("Failed!");
    return std::string();
}

bool ExpandIncludes(const std::string& context, const std::string& directory, Json::Value& value,
                    std::ostream& errors) {
    bool ok = true;
    if (value.isObject()) {
        // getMemberNames returns a copy, so the loop stays valid while ProcessIncludes removes
        // Includes and merges members in.
        for (const std::string& name : value.getMemberNames()) {
            // An include that merged a scalar over this object leaves nothing more to walk.
            if (!value.isObject()) {
                break;
            }
            if (name == kIncludesKey) {
                ok = ProcessIncludes(context, directory, value, errors) && ok;
            } else if (value.isMember(name)) {
                ok = ExpandIncludes(context + "." + name, directory, value[name], errors) && ok;
            }
        }
    } else if (value.isArray()) {
        for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
            // Array elements are expanded in place, with the index in the context, e.g.
            // "x.Servers.2".
            ok = ExpandIncludes(context + "." + std::to_string(i), directory, value[i], errors) && ok;
        }
    }
    return ok;
}

bool ProcessIncludes(const std::string& context, const std::string& directory, Json::Value& object,
                     std::ostream& errors) {
    Json::Value includes;
    // Removing the key before merging keeps it out of the result and stops the walk from
    // processing it twice.
    if (!object.isObject() || !object.removeMember(kIncludesKey, &includes)) {
        return true;
    }
    if (!includes.isArray()) {
        errors << "Expected string array for \"Includes\" key in " << context << "\n";
        return false;
    }
    bool ok = true;
    // A bad entry is reported and skipped while the rest still load; each include merges over the
    // result of those before it, so for scalars the object's own values and earlier includes win.
    for (const Json::Value& include : includes) {
        if (!include.isString()) {
            errors << "Expected string for \"Includes\" key in " << context << ", got " << include.toStyledString()
                   << "\n";
            ok = false;
            continue;
        }
        std::string name = include.asString();
        std::string path = FindJsonDataFile(directory, name);
        if (path.empty()) {
            errors << "Could not locate '" << name << "' for \"Includes\" key in " << context << "\n";
            ok = false;
            continue;
        }
        Json::Value loaded;
        // The logging overload sends nested errors to the log, not to errors; a file already
        // loaded in this load comes from the memo table.
        if (!GetJsonRootOfFile(path, loaded)) {
            errors << "Failed to load '" << path << "'\n";
            ok = false;
            continue;
        }
        // Shows the include chain in messages, e.g. "x.Includes[/etc/a.json].Servers".
        std::string includedContext = context + ".Includes[" + path + "]";
        ok = ExpandIncludes(includedContext, GetDirectoryName(path), loaded, errors) && ok;
        ok = MergeJsonValues(context, loaded, object, errors) && ok;
    }
    return ok;
}

bool MergeJsonValues(const std::string& context, const Json::Value& included, Json::Value& existing,
                     std::ostream& errors) {
    // An object and an array cannot be combined in either direction; every other pairing resolves
    // without error.
    if ((included.isArray() && existing.isObject()) || (included.isObject() && existing.isArray())) {
        errors << context << ": mismatched content (including '" << included.toStyledString() << "', existing '"
               << existing.toStyledString() << "')\n";
        return false;
    }
    // A null or absent member takes the included value whole, e.g. a member only the included file
    // has.
    if (existing.isNull()) {
        existing = included;
        return true;
    }
    // An existing scalar keeps priority, so {"Port": 1} including {"Port": 2} keeps 1.
    if (IsScalarOrNull(existing)) {
        return true;
    }
    // An included scalar, or null, replaces an existing object or array.
    if (IsScalarOrNull(included)) {
        existing = included;
        return true;
    }
    if (existing.isObject()) {
        bool ok = true;
        for (const std::string& name : included.getMemberNames()) {
            // existing[name] creates a null member when absent, which the recursive call then
            // fills.
            ok = MergeJsonValues(context + "." + name, included[name], existing[name], errors) && ok;
        }
        return ok;
    }
    // Each file is merged once per load, but a file included twice by each of a chain of files
    // still doubles its arrays at every step: the length is bounded.
    if (static_cast<uint64_t>(existing.size()) + included.size() > kMaxMergedArrayLength) {
        errors << context << ": merged array would hold more than " << kMaxMergedArrayLength << " elements\n";
        return false;
    }
    for (const Json::Value& element : included) {
        existing.append(element);
    }
    return true;
}
