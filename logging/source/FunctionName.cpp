#include <cctype>
#include <cstring>
#include <string>

#include "Log.h"

namespace {

bool IsIdentifierCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

namespace qzlog {

std::string QualifiedFunctionName(const char* prettyFunction) {
    if (prettyFunction == nullptr) {
        return std::string();
    }
    std::string text = prettyFunction;
    size_t with = text.find(" [with ");
    if (with != std::string::npos) {
        text.erase(with);
    }
    // Its parentheses and blank would pass for a parameter list and a return type.
    ReplaceAll(text, "(anonymous namespace)", "{anonymous}");

    // Find the opening parenthesis of the parameter list: the first one outside template
    // arguments that does not belong to an operator's name. The name starts after the last blank
    // before it (outside template arguments), which drops the return type and specifiers.
    size_t nameStart = 0;
    size_t parameters = std::string::npos;
    int angles = 0;
    size_t i = 0;
    while (i < text.size() && parameters == std::string::npos) {
        if (text.compare(i, 8, "operator") == 0 && (i == 0 || !IsIdentifierCharacter(text[i - 1])) &&
            (i + 8 == text.size() || !IsIdentifierCharacter(text[i + 8]))) {
            i += 8;
            while (i < text.size() && text[i] == ' ') {
                ++i;
            }
            if (text.compare(i, 2, "()") == 0 || text.compare(i, 2, "[]") == 0) {
                i += 2;
            } else {
                while (i < text.size() && std::strchr("+-*/%^&|~!=<>,", text[i]) != nullptr) {
                    ++i;
                }
            }
            continue;
        }
        char c = text[i];
        if (c == '<') {
            ++angles;
        } else if (c == '>' && angles > 0) {
            --angles;
        } else if (c == ' ' && angles == 0) {
            nameStart = i + 1;
        } else if (c == '(' && angles == 0) {
            parameters = i;
        }
        ++i;
    }
    if (parameters == std::string::npos) {
        return text;
    }
    while (nameStart < parameters && (text[nameStart] == '*' || text[nameStart] == '&')) {
        ++nameStart;
    }
    // Whatever follows the parameter list (qualifiers, or "::<lambda(...)>" inside a lambda body)
    // is dropped: a lambda logs under the name of the function that holds it.
    return text.substr(nameStart, parameters - nameStart);
}

const char* PersistentFunctionName(const char* prettyFunction) {
    // Deliberately never freed: one small string per call site, valid until the process ends.
    const char* name = strdup(QualifiedFunctionName(prettyFunction).c_str());
    return name != nullptr ? name : "";
}

}  // namespace qzlog
