// Names of things the server keeps after their owner left (the descriptors of channels of devices
// that went away, of devices, of applications that registered themselves), youngest last, so
// that the oldest can be forgotten once more are kept than a bound: clients that come and go
// under ever new names must not grow the server without end.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

class LeftBehindNames {
public:
    explicit LeftBehindNames(size_t most) : most(most) {}

    // The name's owner left: it is now the youngest name kept.
    void Left(const std::string& name);
    // The name is in use again.
    void Returned(const std::string& name);
    // The oldest names beyond the bound (once a quarter more are kept), taken out of the list; a
    // name still in use among them
    // stays with its owner and is not looked at again until it is left once more.
    std::vector<std::string> TakeOverflow();
    size_t Size() const { return order.size(); }

private:
    size_t most;
    std::list<std::string> order;
    std::unordered_map<std::string, std::list<std::string>::iterator> positions;
};
