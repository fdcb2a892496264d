/*
 * Checks that breakpoint functions run on a preallocated stock of nodes: table slots start with
 * spares, clearing hands nodes back, refilling takes the same ones, and combining works on that
 * storage. nodesOf collects node addresses, so two fills can be compared by identity rather than
 * by value.
 */
#include <gtest/gtest.h>

#include <set>

#include "runtime/settings/brkpoint.h"

namespace {

std::set<const BPFPoint*> nodesOf(const BPF& f) {
    std::set<const BPFPoint*> nodes;
    for (const BPFPoint& p : f) nodes.insert(&p);
    return nodes;
}

TEST(BPFQueueTest, EverySlotStartsWithSpareNodes) {
    BPFTable table;
    for (const BPF& slot : table.slots) {
        EXPECT_EQ(slot.spareNodes(), BPFTable::kSpareNodes);
        EXPECT_EQ(slot.size(), 1u);
    }
    EXPECT_EQ(table.valueAt(BPT_DILATION, 0.0, false), 1.0);
}

TEST(BPFQueueTest, RefillingReusesTheSameNodes) {
    BPFTable table;
    BPF& f = table.slots[BPT_TRANSPOSITION];
    const int total = 1 + BPFTable::kSpareNodes;
    f.clear();
    for (int i = 0; i < total; ++i) f.push_back({double(i), double(i)});
    EXPECT_EQ(f.spareNodes(), 0);
    const auto first = nodesOf(f);
    ASSERT_EQ(first.size(), size_t(total));
    f.clear();
    // The doubled values show that the old nodes carry new data: between (3, 6) and (4, 8), time
    // 3.5 gives 7.
    for (int i = 0; i < total; ++i) f.push_back({double(i), 2.0 * i});
    EXPECT_EQ(nodesOf(f), first);
    EXPECT_EQ(f.valueAt(3.5, false), 7.0);
}

TEST(BPFQueueTest, CombinationWorksOnTheQueue) {
    BPF a, b;
    a.push_back({1, 10});
    a.push_back({3, 30});
    b.push_back({2, 2});
    a.clear();
    a.push_back({1, 10});
    a.push_back({3, 30});
    a.add(b);
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a.valueAt(2.0, false), 22.0);
    a.add(a);
    EXPECT_EQ(a.valueAt(2.0, false), 44.0);
}

}  // namespace
