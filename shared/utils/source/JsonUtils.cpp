#include "JsonUtils.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <vector>

#include <limits.h>
#include <stdlib.h>

#include "Directories.h"
#include "FileUtils.h"
#include "Log.h"
#include "PathUtils.h"

namespace {

const char kIncludesKey[] = "Includes";

// Files being loaded on this thread, outermost first: an include of one of them is a cycle.
thread_local std::vector<std::string> filesBeingLoaded;

std::string CanonicalPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) {
        return resolved;
    }
    return GetAbsolutePath(path);
}

class LoadingGuard {
public:
    explicit LoadingGuard(const std::string& key) { filesBeingLoaded.push_back(key); }
    ~LoadingGuard() { filesBeingLoaded.pop_back(); }
    LoadingGuard(const LoadingGuard&) = delete;
    LoadingGuard& operator=(const LoadingGuard&) = delete;
};

bool IsScalarOrNull(const Json::Value& value) { return !value.isObject() && !value.isArray(); }

}  // namespace

std::string JsonFileToString(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> stream(OpenSharedFile(path, "rb"), std::fclose);
    if (!stream) {
        QZLOG_ERROR("Failed to open %s", path.c_str());
        return std::string();
    }
    std::string content;
    char buffer[8192];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof(buffer), stream.get())) > 0) {
        content.append(buffer, count);
    }
    return content;
}

bool GetJsonRootOfString(const std::string& text, Json::Value& root, std::ostream& errors) {
    Json::CharReaderBuilder builder;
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
    errors << messages;
    return false;
}

bool GetJsonRootOfFile(const std::string& path, Json::Value& root, std::ostream& errors) {
    std::string key = CanonicalPath(path);
    if (std::find(filesBeingLoaded.begin(), filesBeingLoaded.end(), key) != filesBeingLoaded.end()) {
        errors << "'" << path << "' includes itself (directly or through other files)\n";
        return false;
    }
    LoadingGuard guard(key);
    std::string text = JsonFileToString(path);
    if (text.empty()) {
        return false;
    }
    if (!GetJsonRootOfString(text, root, errors)) {
        return false;
    }
    if (!ExpandIncludes(path, GetDirectoryName(path), root, errors)) {
        return false;
    }
    QZLOG_VERBOSE("%s", ("JSON content from " + path + ":\n" + root.toStyledString()).c_str());
    return true;
}

bool GetJsonRootOfFile(const std::string& path, Json::Value& root) {
    std::ostringstream errors;
    if (!GetJsonRootOfFile(path, root, errors)) {
        QZLOG_ERROR("Failed to parse JSON file '%s'\n%s", path.c_str(), errors.str().c_str());
        return false;
    }
    return true;
}

std::string FindJsonDataFile(const std::string& directory, const std::string& name) {
    std::string dataDirectory = GetDataDirectory();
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
            ok = ExpandIncludes(context + "." + std::to_string(i), directory, value[i], errors) && ok;
        }
    }
    return ok;
}

bool ProcessIncludes(const std::string& context, const std::string& directory, Json::Value& object,
                     std::ostream& errors) {
    Json::Value includes;
    if (!object.isObject() || !object.removeMember(kIncludesKey, &includes)) {
        return true;
    }
    if (!includes.isArray()) {
        errors << "Expected string array for \"Includes\" key in " << context << "\n";
        return false;
    }
    bool ok = true;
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
        if (!GetJsonRootOfFile(path, loaded)) {
            errors << "Failed to load '" << path << "'\n";
            ok = false;
            continue;
        }
        std::string includedContext = context + ".Includes[" + path + "]";
        ok = ExpandIncludes(includedContext, GetDirectoryName(path), loaded, errors) && ok;
        ok = MergeJsonValues(context, loaded, object, errors) && ok;
    }
    return ok;
}

bool MergeJsonValues(const std::string& context, const Json::Value& included, Json::Value& existing,
                     std::ostream& errors) {
    if ((included.isArray() && existing.isObject()) || (included.isObject() && existing.isArray())) {
        errors << context << ": mismatched content (including '" << included.toStyledString() << "', existing '"
               << existing.toStyledString() << "')\n";
        return false;
    }
    if (existing.isNull()) {
        existing = included;
        return true;
    }
    if (IsScalarOrNull(existing)) {
        return true;
    }
    if (IsScalarOrNull(included)) {
        existing = included;
        return true;
    }
    if (existing.isObject()) {
        bool ok = true;
        for (const std::string& name : included.getMemberNames()) {
            ok = MergeJsonValues(context + "." + name, included[name], existing[name], errors) && ok;
        }
        return ok;
    }
    for (const Json::Value& element : included) {
        existing.append(element);
    }
    return true;
}
