// The keyed registry: replacement hands the displaced item back, the merge hook keeps the first,
// snapshots outlive changes, and only DeleteAll deletes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "SimpleRegistry.h"

namespace {

// Counts living instances through the constructor and the destructor, so a test can tell exactly
// which items the registry deleted.
struct Item {
    static int live;
    explicit Item(std::string text) : text(std::move(text)) { ++live; }
    ~Item() { --live; }
    std::string text;
};
// The counter is static and outlives each test, so every test resets it to zero before it starts.
int Item::live = 0;

// Keeps the first item and takes the incoming one's text, as the descriptor registries do.
class MergingRegistry : public SimpleRegistry<std::string, Item> {
public:
    int handled = 0;

protected:
    // Copies the incoming text and returns true. The test below shows that Register then keeps the
    // existing item, does not store the incoming one, and returns nullptr.
    bool MergeRegisteredItem(Item* existing, Item* incoming) override {
        existing->text = incoming->text;
        return true;
    }
    // Counts newly stored items. The merge test shows that this hook is not called when a merge
    // happens.
    void HandleRegisteredItem(Item*) override { ++handled; }
};

}  // namespace

TEST(SimpleRegistryTest, ReplacementHandsTheDisplacedItemBack) {
    Item::live = 0;
    {
        SimpleRegistry<std::string, Item> registry;
        Item* first = new Item("first");
        EXPECT_EQ(nullptr, registry.Register("k", first));
        EXPECT_EQ(first, registry.Find("k"));
        // The displaced item comes back as a unique_ptr. It is therefore freed when displaced
        // leaves this block.
        std::unique_ptr<Item> displaced = registry.Register("k", new Item("second"));
        EXPECT_EQ(first, displaced.get());
        EXPECT_EQ("second", registry.Find("k")->text);
        EXPECT_EQ(1u, registry.Size());
        EXPECT_EQ(nullptr, registry.Find("other"));

        std::vector<Item*> snapshot = registry.Values();
        Item* removed = registry.Unregister("k");
        ASSERT_EQ(1u, snapshot.size());
        EXPECT_EQ(removed, snapshot[0]) << "a snapshot still lists what was removed";
        EXPECT_EQ(nullptr, registry.Find("k"));
        EXPECT_EQ(nullptr, registry.Unregister("k"));
        // The two live items are "first", still owned by displaced, and "second", now held only
        // through removed.
        EXPECT_EQ(2, Item::live) << "neither unregistering nor the displacement deleted anything yet";
        // Unregister did not free the item, so the test deletes it here. Once displaced goes out
        // of scope, live returns to zero.
        delete removed;
    }
    EXPECT_EQ(0, Item::live);
}

TEST(SimpleRegistryTest, MergeKeepsTheFirstItem) {
    Item::live = 0;
    MergingRegistry registry;
    Item* first = new Item("first");
    registry.Register("k", first);
    EXPECT_EQ(1, registry.handled);
    // The incoming item lives on the stack. After the merge the registry must neither keep it nor
    // delete it, or DeleteAll would free a stack object.
    Item incoming("second");
    EXPECT_EQ(nullptr, registry.Register("k", &incoming));
    EXPECT_EQ(first, registry.Find("k"));
    EXPECT_EQ("second", first->text);
    EXPECT_EQ(1, registry.handled) << "a merge is not a registration";
    registry.DeleteAll();
    // The one remaining instance is the stack item, which is destroyed when the test returns.
    EXPECT_EQ(1, Item::live) << "only the stored item was deleted";
}

TEST(SimpleRegistryTest, FindFirstAndDeleteAll) {
    Item::live = 0;
    SimpleRegistry<int, Item> registry;
    // DeleteAll on an empty registry does nothing and leaves the size at zero.
    registry.DeleteAll();
    EXPECT_EQ(0u, registry.Size());
    for (int i = 1; i <= 5; ++i) {
        registry.Register(i, new Item(i % 2 == 0 ? "even" : "odd"));
    }
    // Items 2 and 4 are both even. The test checks only that some even item is returned, not which
    // one.
    Item* even = registry.FindFirst([](Item* item) { return item->text == "even"; });
    ASSERT_NE(nullptr, even);
    EXPECT_EQ("even", even->text);
    EXPECT_EQ(nullptr, registry.FindFirst([](Item* item) { return item->text == "none"; }));
    std::vector<Item*> values = registry.Values();
    EXPECT_EQ(5u, values.size());
    // All five items are deleted and the registry is emptied, so Find and Values see nothing
    // afterwards.
    registry.DeleteAll();
    EXPECT_EQ(0, Item::live);
    EXPECT_EQ(nullptr, registry.Find(2));
    EXPECT_TRUE(registry.Values().empty());
}
