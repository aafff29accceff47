#include "LeftBehindNames.h"

void LeftBehindNames::Left(const std::string& name) {
    Returned(name);
    order.push_back(name);
    positions[name] = std::prev(order.end());
}

void LeftBehindNames::Returned(const std::string& name) {
    auto found = positions.find(name);
    if (found != positions.end()) {
        order.erase(found->second);
        positions.erase(found);
    }
}

std::vector<std::string> LeftBehindNames::TakeOverflow() {
    std::vector<std::string> oldest;
    // A quarter beyond the bound at once, so that what calls this does its walk for a batch of
    // names rather than for every name.
    if (order.size() <= most + most / 4) {
        return oldest;
    }
    while (order.size() > most) {
        positions.erase(order.front());
        oldest.push_back(std::move(order.front()));
        order.pop_front();
    }
    return oldest;
}
