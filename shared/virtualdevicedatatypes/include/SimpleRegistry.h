// A keyed registry of item pointers. A derived registry decides, through two hooks, what a
// repeated key does (merge into the kept item, or replace it) and what to check after each
// registration.
//
// The registry never deletes an item on its own: an item it displaces is handed back to the
// caller as an owning pointer, one it unregisters is returned to the caller, and DeleteAll is
// the only place where it deletes what it still holds. Whoever calls DeleteAll owns what is left.
#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

template <typename K, typename T>
class SimpleRegistry {
public:
    SimpleRegistry() = default;
    virtual ~SimpleRegistry() = default;

    // Copies share the item pointers, not the items.
    SimpleRegistry(const SimpleRegistry&) = default;
    SimpleRegistry& operator=(const SimpleRegistry&) = default;
    SimpleRegistry(SimpleRegistry&&) = default;
    SimpleRegistry& operator=(SimpleRegistry&&) = default;

    // Stores `item` under `key`. When the key is known and MergeRegisteredItem settles it, the
    // registry keeps its item, `item` stays with the caller and the result is null. Otherwise
    // the result is the displaced item (null for a new key), which the caller now owns.
    std::unique_ptr<T> Register(const K& key, T* item) {
        std::unique_ptr<T> displaced;
        auto found = items.find(key);
        if (found != items.end()) {
            if (MergeRegisteredItem(found->second, item)) {
                return nullptr;
            }
            displaced.reset(found->second);
            items.erase(found);
        }
        items.emplace(key, item);
        HandleRegisteredItem(item);
        return displaced;
    }

    // Removes the entry and returns its item, which is not deleted; null when the key is absent.
    T* Unregister(const K& key) {
        auto found = items.find(key);
        if (found == items.end()) {
            return nullptr;
        }
        T* item = found->second;
        items.erase(found);
        return item;
    }

    T* Find(const K& key) const {
        auto found = items.find(key);
        return found == items.end() ? nullptr : found->second;
    }

    // The first item, in the map's order, for which the predicate holds; null when none does.
    template <typename Predicate>
    T* FindFirst(Predicate predicate) const {
        for (const auto& entry : items) {
            if (predicate(entry.second)) {
                return entry.second;
            }
        }
        return nullptr;
    }

    // A snapshot of the item pointers in the map's order.
    std::vector<T*> Values() const {
        std::vector<T*> values;
        values.reserve(items.size());
        for (const auto& entry : items) {
            values.push_back(entry.second);
        }
        return values;
    }

    // Deletes every item and empties the registry.
    void DeleteAll() {
        std::unordered_map<K, T*> doomed;
        doomed.swap(items);
        for (auto& entry : doomed) {
            delete entry.second;
        }
    }

    size_t Size() const { return items.size(); }

protected:
    // Called for a key that is already registered. True: the existing item absorbed what it
    // needs of the incoming one and stays; false: the incoming item replaces it.
    virtual bool MergeRegisteredItem(T* existing, T* incoming) { return false; }
    // Called after an item has been stored.
    virtual void HandleRegisteredItem(T* item) {}

private:
    std::unordered_map<K, T*> items;
};
