// The observer's data queue: bounded, newest replaces oldest, drained oldest first, and safe for
// one pushing and one draining thread at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "CircularBufferDataQueue.h"
#include "LogCapture.h"
#include "ProtoMessageDataTemplate.h"

namespace {

using IntegerData = ProtoMessageDataTemplate<qz::ch::IntegerChannelDataEvent>;

// Wraps an integer event as IData; the tests identify items by their value.
std::shared_ptr<IData> Item(int value) {
    qz::ch::IntegerChannelDataEvent event;
    event.set_value(value);
    return std::make_shared<IntegerData>(event);
}

// -1 stands for an empty pointer, a value no test pushes.
int ValueOf(const std::shared_ptr<IData>& data) {
    return data ? dynamic_cast<const IntegerData&>(*data).GetEvent().value() : -1;
}

std::vector<int> Values(const std::list<std::shared_ptr<IData>>& list) {
    std::vector<int> values;
    for (const auto& data : list) {
        values.push_back(ValueOf(data));
    }
    return values;
}

}  // namespace

// With capacity 20, the 21st push drops item 1, logs once and releases it. Items 2 to 21 remain,
// so after one pop from each end 18 are left.
TEST(ChannelQueueTest, FullQueueDropsTheOldestAndSaysSo) {
    CircularBufferDataQueue queue;
    EXPECT_EQ(20u, queue.GetCapacity());
    LogCapture log(4);
    std::weak_ptr<IData> first;
    for (int i = 1; i <= 21; ++i) {
        std::shared_ptr<IData> item = Item(i);
        if (i == 1) {
            first = item;
        }
        queue.PushNewData(item);
    }
    // first is weak, and item leaves scope each round, so expiry shows the queue held the only
    // other reference.
    EXPECT_TRUE(first.expired()) << "the dropped item is released";
    EXPECT_EQ(1, log.Count("Observer buffer full - older data will be discarded."));
    EXPECT_EQ(2, ValueOf(queue.PopOldestData()));
    EXPECT_EQ(21, ValueOf(queue.PopNewestData()));
    EXPECT_EQ(18u, queue.GetCount());
}

TEST(ChannelQueueTest, PopsOfAnEmptyQueueGiveEmptyPointers) {
    CircularBufferDataQueue queue;
    EXPECT_EQ(nullptr, queue.PopOldestData());
    EXPECT_EQ(nullptr, queue.PopNewestData());
}

TEST(ChannelQueueTest, GetAllDataAppendsOldestFirstAndEmptiesTheQueue) {
    CircularBufferDataQueue queue;
    std::list<std::shared_ptr<IData>> list{Item(100)};
    // On an empty queue GetAllData returns false and leaves the list as it is. Otherwise it
    // appends the items oldest first after what the list already holds.
    EXPECT_FALSE(queue.GetAllData(list));
    EXPECT_EQ(std::vector<int>{100}, Values(list));

    for (int i = 1; i <= 3; ++i) {
        queue.PushNewData(Item(i));
    }
    EXPECT_TRUE(queue.GetAllData(list));
    EXPECT_EQ((std::vector<int>{100, 1, 2, 3}), Values(list));
    EXPECT_EQ(0u, queue.GetCount());
    EXPECT_FALSE(queue.GetAllData(list));
}

TEST(ChannelQueueTest, ClearAndResize) {
    CircularBufferDataQueue queue;
    std::vector<std::weak_ptr<IData>> held;
    for (int i = 1; i <= 20; ++i) {
        std::shared_ptr<IData> item = Item(i);
        held.push_back(item);
        queue.PushNewData(item);
    }
    // Clear releases every item it held, as the expired weak pointers show.
    queue.Clear();
    for (const auto& item : held) {
        EXPECT_TRUE(item.expired());
    }
    EXPECT_EQ(0u, queue.GetCount());

    for (int i = 1; i <= 8; ++i) {
        queue.PushNewData(Item(i));
    }
    // Shrinking from 8 items to 5 keeps the newest five, 4 to 8. Pushing 9 then drops 4, which
    // leaves 5 to 9.
    EXPECT_TRUE(queue.Resize(5));
    EXPECT_EQ(5u, queue.GetCapacity());
    queue.PushNewData(Item(9));
    std::list<std::shared_ptr<IData>> list;
    queue.GetAllData(list);
    EXPECT_EQ((std::vector<int>{5, 6, 7, 8, 9}), Values(list));

    // Zero and a size too large to allocate are both refused, and the capacity stays 5.
    EXPECT_FALSE(queue.Resize(0));
    EXPECT_FALSE(queue.Resize(UINT64_MAX)) << "a size that cannot be allocated";
    EXPECT_EQ(5u, queue.GetCapacity());
}

// One thread pushes numbered items while another drains; the drained items come out in push
// order, none twice, and with a queue large enough none is lost.
TEST(ChannelQueueTest, OnePushingAndOneDrainingThread) {
    // The capacity equals the item count, so nothing is dropped however slowly the drainer runs.
    const int kItems = 20000;
    CircularBufferDataQueue queue;
    ASSERT_TRUE(queue.Resize(kItems));
    std::atomic<bool> done{false};
    std::vector<int> drained;
    std::thread drainer([&] {
        std::list<std::shared_ptr<IData>> batch;
        while (true) {
            // done is read before draining. When it was already true, this drain comes after the
            // last push, so no item is left behind once the loop ends.
            bool finished = done.load();
            queue.GetAllData(batch);
            for (const auto& data : batch) {
                drained.push_back(ValueOf(data));
            }
            batch.clear();
            if (finished) {
                break;
            }
        }
    });
    std::thread pusher([&] {
        for (int i = 0; i < kItems; ++i) {
            queue.PushNewData(Item(i));
        }
        done = true;
    });
    pusher.join();
    drainer.join();
    ASSERT_EQ(static_cast<size_t>(kItems), drained.size());
    for (int i = 0; i < kItems; ++i) {
        ASSERT_EQ(i, drained[i]);
    }
}

// With a small queue the drainer may miss items, but what it gets is still in order and each
// item at most once: pops from both ends never hand out the same item.
TEST(ChannelQueueTest, SmallQueueUnderConcurrentPopsStaysConsistent) {
    // At the default capacity of 20, the pusher can overwrite items the drainer has not reached
    // yet.
    const int kItems = 20000;
    CircularBufferDataQueue queue;
    std::atomic<bool> done{false};
    std::vector<int> oldest;
    std::vector<int> newest;
    std::thread drainer([&] {
        while (true) {
            bool finished = done.load();
            std::shared_ptr<IData> a = queue.PopOldestData();
            std::shared_ptr<IData> b = queue.PopNewestData();
            if (a) {
                oldest.push_back(ValueOf(a));
            }
            if (b) {
                newest.push_back(ValueOf(b));
            }
            // The loop ends only after done was seen and both pops then came back empty, which is
            // why the queue is empty at the end.
            if (finished && !a && !b) {
                break;
            }
        }
    });
    for (int i = 0; i < kItems; ++i) {
        queue.PushNewData(Item(i));
    }
    done = true;
    drainer.join();
    // Only the oldest-end pops are checked for order; the newest-end pops are checked only against
    // duplicates.
    for (size_t i = 1; i < oldest.size(); ++i) {
        ASSERT_LT(oldest[i - 1], oldest[i]);
    }
    std::vector<int> all(oldest);
    all.insert(all.end(), newest.begin(), newest.end());
    std::sort(all.begin(), all.end());
    EXPECT_TRUE(std::adjacent_find(all.begin(), all.end()) == all.end()) << "no item handed out twice";
    EXPECT_EQ(0u, queue.GetCount());
}
