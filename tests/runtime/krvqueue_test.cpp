/*
 * Checks a queue that keeps removed nodes in a pool and reuses them for later pushes. takeFree
 * lends out the item of a pooled node and locks the queue until that same item is pushed back.
 * Pointer queues built with true own their items, so those tests count deletions by name through
 * Tracked. Other tests cover iterators, the count limit and failed copies.
 */
#include "runtime/krvqueue.h"

#include <gtest/gtest.h>

#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Items that count their deletions by name.
struct Tracked {
    // The static inside the function is built on first use and then shared by all items, so it
    // outlives each test; SetUp has to empty it.
    static std::map<std::string, int>& deletions() {
        static std::map<std::string, int> counts;
        return counts;
    }
    explicit Tracked(std::string n) : name(std::move(n)) {}
    virtual ~Tracked() { ++deletions()[name]; }
    std::string name;
};

class KRVQueueTest : public ::testing::Test {
protected:
    void SetUp() override { Tracked::deletions().clear(); }
    static int deleted(const std::string& name) {
        // find is used because operator[] would add an entry for a name that was only asked about.
        auto it = Tracked::deletions().find(name);
        return it == Tracked::deletions().end() ? 0 : it->second;
    }
};

template <class T>
std::vector<T> items(const KRVQueue<T>& q) {
    return std::vector<T>(q.begin(), q.end());
}

TEST_F(KRVQueueTest, TakeFreeOnEmptyPoolLendsNothing) {
    KRVQueue<Tracked*> pointers(true);
    EXPECT_EQ(pointers.takeFree(), nullptr);
    // An empty pool must not lock the queue, since no lent item exists that could unlock it again.
    EXPECT_FALSE(pointers.isLocked());
    KRVQueue<double> values;
    EXPECT_EQ(values.takeFree(), nullptr);
    EXPECT_FALSE(values.isLocked());
}

TEST_F(KRVQueueTest, LentItemComesBackInItsOwnNode) {
    KRVQueue<Tracked*> q(true);
    auto* a = new Tracked("A");
    q.push_back(a);
    // The iterator is kept across the pop and the later push, to show below that the item returns
    // in the very same node.
    auto node = q.begin();
    q.pop_front();
    EXPECT_EQ(q.size(), 0);
    // Popping does not delete the owned item; the pooled node goes on holding it, which is what
    // lets takeFree hand it out.
    EXPECT_EQ(q.freeCount(), 1);

    EXPECT_EQ(q.takeFree(), a);
    EXPECT_TRUE(q.isLocked());
    q.push_back(a);
    EXPECT_FALSE(q.isLocked());
    EXPECT_EQ(deleted("A"), 0);
    EXPECT_TRUE(q.begin() == node);
    EXPECT_EQ(q.size(), 1);
    EXPECT_EQ(q.freeCount(), 0);
}

TEST_F(KRVQueueTest, LockedPointerQueueRefusesOtherItems) {
    for (bool viaInsert : {false, true}) {
        SCOPED_TRACE(viaInsert ? "insert" : "push_back");
        // Both passes run inside one test, so SetUp does not clear the counts between them.
        Tracked::deletions().clear();
        KRVQueue<Tracked*> q(true);
        auto* a = new Tracked("A");
        // b lives on the stack, so an owning queue that took it in would end up deleting a stack
        // object.
        Tracked b("B");
        q.push_back(a);
        q.pop_front();
        ASSERT_EQ(q.takeFree(), a);
        try {
            if (viaInsert) {
                q.insert(q.end(), &b);
            } else {
                q.push_back(&b);
            }
            FAIL() << "no exception";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), viaInsert ? "KRVQueue<T*>::insert: KRVQueue is locked\n"
                                             : "KRVQueue<T*>::push_back: KRVQueue is locked\n");
        }
        // A refused push changes nothing: A stays in the pool, the lock stays on, and A can still
        // be returned.
        EXPECT_EQ(q.size(), 0);
        EXPECT_EQ(q.freeCount(), 1);
        EXPECT_TRUE(q.isLocked());
        EXPECT_EQ(deleted("A"), 0);
    }
}

TEST_F(KRVQueueTest, LockedValueQueueTakesOnlyTheReservedNode) {
    KRVQueue<double> q;
    q.push_back(1.0);
    q.pop_front();
    double* slot = q.takeFree();
    ASSERT_NE(slot, nullptr);
    *slot = 5.0;
    // The value equals the one in the slot but lies at another address. Its refusal shows that the
    // lent node is recognised by address and not by comparing values.
    double elsewhere = 5.0;
    try {
        q.push_back(elsewhere);
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "KRVQueue<>::push_back: Queue is locked\n");
    }
    try {
        q.insert(q.begin(), elsewhere);
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "KRVQueue<>::insert: KRVQueue is locked\n");
    }
    EXPECT_EQ(q.size(), 0);
    q.push_back(*slot);
    EXPECT_FALSE(q.isLocked());
    EXPECT_EQ(items(q), std::vector<double>{5.0});
    EXPECT_EQ(&q.front(), slot);
}

TEST_F(KRVQueueTest, UnlockedPushIntoOwningQueueReplacesThePooledItem) {
    KRVQueue<Tracked*> q(true);
    q.push_back(new Tracked("A"));
    q.pop_front();
    auto* b = new Tracked("B");
    q.push_back(b);
    // The push reuses the node that still holds A, so the owning queue has to delete A before it
    // is lost.
    EXPECT_EQ(deleted("A"), 1);
    EXPECT_EQ(items(q), std::vector<Tracked*>{b});
    EXPECT_EQ(q.freeCount(), 0);
}

TEST_F(KRVQueueTest, UnlockedPushOfTheItemTheNodeStillHoldsKeepsIt) {
    KRVQueue<Tracked*> q(true);
    auto* a = new Tracked("A");
    q.push_back(a);
    q.pop_front();
    // The node already holds this pointer. Deleting the old item as in the test above would leave
    // the queue pointing at freed memory.
    q.push_back(a);
    EXPECT_EQ(deleted("A"), 0);
    EXPECT_EQ(q.front()->name, "A");
}

TEST_F(KRVQueueTest, PopsAppendToTheEndOfThePool) {
    Tracked a("A"), b("B");
    // Built without the flag, the queue does not own its items, so stack objects are fine here.
    KRVQueue<Tracked*> q;
    q.push_back(&a);
    q.push_back(&b);
    q.pop_front();
    q.pop_front();
    // The pool is first in, first out: A was popped first and is lent first. A stack would give B.
    EXPECT_EQ(q.takeFree(), &a);
}

TEST_F(KRVQueueTest, ClearKeepsNodesForTheNextPushes) {
    KRVQueue<int> q;
    std::vector<const int*> nodes;
    for (int i = 0; i < 5; ++i) q.push_back(i);
    // The addresses of the stored values stand for the nodes, so equal lists later mean the same
    // nodes in the same order.
    for (const int& v : q) nodes.push_back(&v);
    q.clear();
    EXPECT_EQ(q.size(), 0);
    EXPECT_EQ(q.freeCount(), 5);
    for (int i = 0; i < 5; ++i) q.push_back(10 + i);
    EXPECT_EQ(q.freeCount(), 0);
    std::vector<const int*> again;
    for (const int& v : q) again.push_back(&v);
    EXPECT_EQ(again, nodes);
    EXPECT_EQ(items(q), (std::vector<int>{10, 11, 12, 13, 14}));
}

TEST_F(KRVQueueTest, DestructionDeletesEveryOwnedItemOnce) {
    {
        KRVQueue<Tracked*> q(true);
        q.push_back(new Tracked("A"));
        // A null item has to be accepted by an owning queue. After the two pops, A and the null
        // sit in the pool while B and C are still queued, so destruction has to clean up both
        // places.
        q.push_back(nullptr);
        q.push_back(new Tracked("B"));
        q.push_back(new Tracked("C"));
        q.pop_front();
        q.pop_front();
    }
    EXPECT_EQ(deleted("A"), 1);
    EXPECT_EQ(deleted("B"), 1);
    EXPECT_EQ(deleted("C"), 1);
}

TEST_F(KRVQueueTest, EraseMovesTheNodeToThePoolAndReturnsTheNext) {
    KRVQueue<int> q;
    for (int i : {1, 2, 3}) q.push_back(i);
    auto next = q.erase(std::next(q.begin()));
    ASSERT_TRUE(next != q.end());
    EXPECT_EQ(*next, 3);
    EXPECT_EQ(q.size(), 2);
    EXPECT_EQ(q.freeCount(), 1);
    EXPECT_EQ(items(q), (std::vector<int>{1, 3}));
    // Erasing at the end is expected to do nothing and return the end again.
    EXPECT_TRUE(q.erase(q.end()) == q.end());
}

TEST_F(KRVQueueTest, PositionsStayValidWhileItemsAreAppended) {
    KRVQueue<int> q;
    q.push_back(1);
    q.push_back(2);
    auto last = std::prev(q.end());
    for (int i = 3; i < 40; ++i) q.push_back(i);
    EXPECT_EQ(*last, 2);
    std::vector<int> backwards(q.rbegin(), q.rend());
    // The loop appends 3 to 39, which with 1 and 2 makes 39 items.
    ASSERT_EQ(backwards.size(), 39u);
    EXPECT_EQ(backwards.front(), 39);
    EXPECT_EQ(backwards.back(), 1);
}

TEST_F(KRVQueueTest, InsertPlacesBeforeThePosition) {
    KRVQueue<int> q;
    q.push_back(1);
    q.push_back(3);
    auto pos = q.insert(std::next(q.begin()), 2);
    EXPECT_EQ(*pos, 2);
    EXPECT_EQ(items(q), (std::vector<int>{1, 2, 3}));
}

// Overwrites the inherited count so the limit can be reached without filling the queue.
struct AtTheLimit : KRVQueue<int> {
    void standAtLimit() { mCount = kMaxCount; }
    void leaveLimit() { mCount = 0; }
};

TEST_F(KRVQueueTest, PushPastTheLargestCountThrowsLengthError) {
    AtTheLimit q;
    q.standAtLimit();
    try {
        q.push_back(1);
        FAIL() << "no exception";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "list<T> too long");
    }
    // The faked count has no nodes behind it, so it is put back before the queue is used and
    // destroyed.
    q.leaveLimit();
    EXPECT_TRUE(q.begin() == q.end());
}

// Both ways of copying throw, so the test holds whether the queue constructs or assigns the stored
// value.
struct FailingCopy {
    FailingCopy() = default;
    FailingCopy(const FailingCopy&) { throw std::bad_alloc(); }
    FailingCopy& operator=(const FailingCopy&) { throw std::bad_alloc(); }
};

TEST_F(KRVQueueTest, AllocationFailureLeavesTheQueueUnchanged) {
    KRVQueue<FailingCopy> q;
    FailingCopy value;
    EXPECT_THROW(q.push_back(value), std::bad_alloc);
    EXPECT_EQ(q.size(), 0);
    // A node left over from the failed push must not turn up in the pool either.
    EXPECT_EQ(q.freeCount(), 0);
    EXPECT_TRUE(q.begin() == q.end());
}

}  // namespace
