// A dynamic library loaded from the first of several candidate paths, and its exported symbols.
#pragma once

#include <string>
#include <vector>

class SharedLibrary {
public:
    // Tries, directory by directory in order and within one directory suffix by suffix,
    // <directory>/<name><suffix>, and keeps the first that loads. Empty directory entries are
    // skipped, never read as the working directory. Finding none is not an error here: the object
    // stays unloaded and its user reports what it missed.
    SharedLibrary(const std::string& name, const std::vector<std::string>& suffixes,
                  const std::vector<std::string>& directories);
    ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    bool IsLoaded() const { return handle_ != nullptr; }
    // The path of the candidate that loaded; empty while nothing is loaded.
    const std::string& GetName() const { return name_; }

    // Loads one candidate path; on success `handle` receives the loaded module.
    static bool TryLoad(const std::string& candidate, void*& handle);

    // The address of an exported symbol, looked up under its name and then under the name with a
    // leading '_'; null when neither exists or nothing is loaded.
    void* DoResolveSymbol(const std::string& symbol) const;

    // DoResolveSymbol cast to the function pointer type F.
    template <typename F>
    F ResolveSymbol(const std::string& symbol) const {
        return reinterpret_cast<F>(DoResolveSymbol(symbol));
    }

private:
    std::string name_;
    void* handle_ = nullptr;
};
