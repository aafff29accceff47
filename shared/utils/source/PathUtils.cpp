/*
 * Works on '/'-separated path text. Absolute paths are built from the working directory and
 * normalized on the text alone, without asking the file system, and a trailing '/' on the input is
 * kept on the output. GetRelativePath builds on GetAbsolutePath and EnsureTrailingSeparator: it
 * climbs one directory at a time until the base is a prefix of the target.
 */
#include "PathUtils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace {

// The working directory without a trailing '/', or empty with errno set.
std::string ReadWorkingDirectory() {
    // getcwd fails with ERANGE while the buffer is too small, so the size doubles (256, 512, ...)
    // until it fits; any other error ends the loop with empty text.
    std::vector<char> buffer(256);
    while (true) {
        if (getcwd(buffer.data(), buffer.size()) != nullptr) {
            return buffer.data();
        }
        if (errno != ERANGE) {
            return std::string();
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Resolves "." and ".." and collapses repeated '/' in an absolute path, on the text alone.
std::string NormalizeAbsolute(const std::string& path) {
    std::vector<std::string> parts;
    size_t position = 0;
    // The `<=` lets a last part after the final '/' be read. A ".." at the root is dropped, so
    // "/a/../../b" becomes "/b".
    while (position <= path.size()) {
        size_t next = path.find('/', position);
        if (next == std::string::npos) {
            next = path.size();
        }
        std::string part = path.substr(position, next - position);
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        position = next + 1;
    }
    std::string result;
    for (const std::string& part : parts) {
        result += "/" + part;
    }
    return result.empty() ? "/" : result;
}

}  // namespace

std::string EnsureTrailingSeparator(const std::string& text) {
    if (text.empty()) {
        return "./";
    }
    return EndsWithSeparator(text) ? text : text + "/";
}

bool EndsWithSeparator(const std::string& text, char separator) {
    if (text.empty()) {
        return false;
    }
    // A separator of 0 stands for '/'.
    return text.back() == (separator != 0 ? separator : '/');
}

bool IsAbsolutePath(const std::string& text) { return !text.empty() && text[0] == '/'; }

// Example: with working directory "/home/u", "docs/./x/" becomes "/home/u/docs/x/". Empty text, or
// a working directory that cannot be read, returns the input unchanged.
std::string GetAbsolutePath(const std::string& text) {
    if (text.empty()) {
        return text;
    }
    bool trailing = EndsWithSeparator(text);
    std::string full = text;
    if (!IsAbsolutePath(text)) {
        std::string cwd = ReadWorkingDirectory();
        if (cwd.empty()) {
            // Written directly: the logger's file handler resolves its paths through here.
            std::fprintf(stderr, "GetFullPathName failed for '%s' (%s)", text.c_str(), std::strerror(errno));
            return text;
        }
        full = cwd + "/" + text;
    }
    std::string result = NormalizeAbsolute(full);
    return trailing ? EnsureTrailingSeparator(result) : result;
}

std::string GetBaseName(const std::string& text) {
    size_t slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

std::string GetDirectoryName(const std::string& text) {
    size_t slash = text.rfind('/');
    // Keeps the trailing '/': "a/b.txt" gives "a/", and a name without '/' gives "./".
    return slash == std::string::npos ? "./" : text.substr(0, slash + 1);
}

// Example: base "/a/b" and target "/a/c/d" fail at "/a/b/" and match at "/a/" after one climb,
// giving "../c/d". Empty text comes back only when the root is reached without a match.
std::string GetRelativePath(const std::string& baseDirectory, const std::string& target) {
    std::string base = EnsureTrailingSeparator(GetAbsolutePath(baseDirectory));
    std::string absoluteTarget = GetAbsolutePath(target);
    std::string climb;
    while (true) {
        // Only a leading match means the target lies below the base.
        if (absoluteTarget.compare(0, base.size(), base) == 0) {
            return climb + absoluteTarget.substr(base.size());
        }
        std::string parent = EnsureTrailingSeparator(GetAbsolutePath(base + "../"));
        if (parent == base) {
            return std::string();
        }
        base = parent;
        climb += "../";
    }
}

std::string AddDefaultExtension(const std::string& name, const std::string& extension) {
    // Any '.' counts, even one in a directory part, so "v1.2/app" gets no extension.
    return name.find('.') == std::string::npos ? name + extension : name;
}

std::string RemoveExtension(const std::string& name) {
    // Only the last extension goes: "a.tar.gz" gives "a.tar".
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}
