/*
 * Checks the linked list: its cursor, the release of its data, the pool its nodes come from, and
 * its error reports. The pool is set up without naming a list, so it is shared state; the fixture
 * resets it around each test because some tests switch to tiny blocks. Lists that own their ints
 * get a release function that records each value and deletes it, and the record is emptied before
 * each test. A removed node goes to a free chain and is handed out again by a later append. The
 * report tests run under a handler that returns and one that throws, and then use the list again.
 */
#include "PELMAR_SDIF/pelmar/SdifList.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "sdif_test_support.h"

using namespace sdif;
using namespace sdiftest;
using ::testing::HasSubstr;

namespace {

std::vector<int>& freed() {
    static std::vector<int> values;
    return values;
}

// The value is recorded before the delete, and the data must be a single int made with new.
void free_int(void* data) {
    freed().push_back(*static_cast<int*>(data));
    delete static_cast<int*>(data);
}

struct ListDeleter {
    void operator()(SdifList* list) const { KillList(list); }
};
using List = std::unique_ptr<SdifList, ListDeleter>;

class SdifListTest : public ::testing::Test {
protected:
    void SetUp() override {
        ListNodePoolInit(1024);
        freed().clear();
    }
    // Later tests get the block size of 1024 back even when a test ended early on a failed ASSERT.
    void TearDown() override { ListNodePoolInit(1024); }

    // A list of new ints 1 ... n owned by the list.
    static List owning_list(int n) {
        List list(ListCreate(free_int));
        for (int i = 1; i <= n; ++i) ListAppend(list.get(), new int(i));
        return list;
    }
    // Walks with the list's own cursor, so a call moves the cursor and leaves it on the last
    // element.
    static std::vector<int> values(SdifList* list) {
        std::vector<int> v;
        for (ListRewind(list); ListHasNext(list);) v.push_back(*static_cast<int*>(ListGetNext(list)));
        return v;
    }
};

TEST_F(SdifListTest, Iteration) {
    int a = 1, b = 2;
    List empty(ListCreate(nullptr));
    EXPECT_EQ(ListGetNext(empty.get()), nullptr);
    // Asking an empty list for its next element gives null and leaves the cursor unset.
    EXPECT_EQ(empty->Curr, nullptr);
    EXPECT_EQ(ListRewind(empty.get()), 0);
    EXPECT_EQ(ListHasNext(empty.get()), 0);
    EXPECT_EQ(ListIsEmpty(empty.get()), 1);
    EXPECT_EQ(ListFirst(empty.get()), nullptr);
    EXPECT_EQ(ListLast(empty.get()), nullptr);
    EXPECT_EQ(ListCurrent(empty.get()), nullptr);

    List one(ListCreate(nullptr));
    ListAppend(one.get(), &a);
    EXPECT_EQ(ListRewind(one.get()), 1);
    EXPECT_EQ(ListHasNext(one.get()), 1);
    EXPECT_EQ(ListGetNext(one.get()), &a);
    EXPECT_EQ(ListHasNext(one.get()), 0);
    // Finding that nothing follows does not move the cursor: the element last returned stays
    // current.
    EXPECT_EQ(ListCurrent(one.get()), &a);

    List two(ListCreate(nullptr));
    // Append returns the list, which allows the calls to be nested; &a goes in first.
    ListAppend(ListAppend(two.get(), &a), &b);
    EXPECT_EQ(ListCount(two.get()), 2u);
    EXPECT_EQ(ListLast(two.get()), &b);
    EXPECT_EQ(ListCurrent(two.get()), nullptr);  // ListLast leaves the cursor
    // ListFirst also puts the cursor on the head, so the following ListGetNext gives &b and not &a
    // again.
    EXPECT_EQ(ListFirst(two.get()), &a);
    EXPECT_EQ(ListHasNext(two.get()), 1);
    EXPECT_EQ(ListGetNext(two.get()), &b);
    EXPECT_EQ(ListHasNext(two.get()), 0);
}

TEST_F(SdifListTest, RemovingAndClearingReleaseTheData) {
    List list = owning_list(4);
    EXPECT_EQ(KillListHead(list.get()), list.get());
    EXPECT_EQ(freed(), std::vector<int>{1});
    EXPECT_EQ(values(list.get()), (std::vector<int>{2, 3, 4}));
    ListClear(list.get());
    // Clearing releases from head to tail: 2, 3 and 4 follow the 1 that was removed before.
    EXPECT_EQ(freed(), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(ListCount(list.get()), 0u);
    // A tail left pointing at a removed node would make the next append link behind it and lose
    // the new element.
    EXPECT_EQ(list->Tail, nullptr);
    ListAppend(list.get(), new int(9));  // still usable
    EXPECT_EQ(values(list.get()), std::vector<int>{9});
    // The smart pointer gives the list up first; otherwise its deleter would kill the same list a
    // second time.
    KillList(list.release());
    EXPECT_EQ(freed().back(), 9);
}

// The free chain works last in, first out. Node 1 and then node 2 are removed, so the value 4 gets
// node 2 and the value 5 gets node 1. The addresses are noted before the removal so they can be
// compared with the new tail.
TEST_F(SdifListTest, AppendingReusesTheNodeRemovedLast) {
    List list = owning_list(3);
    SdifListNode* first = list->Head;
    SdifListNode* second = first->Next;
    KillListHead(list.get());
    KillListHead(list.get());
    ListAppend(list.get(), new int(4));
    EXPECT_EQ(list->Tail, second);
    ListAppend(list.get(), new int(5));
    EXPECT_EQ(list->Tail, first);
    EXPECT_EQ(values(list.get()), (std::vector<int>{3, 4, 5}));
}

TEST_F(SdifListTest, NodeBlocks) {
    struct Case {
        std::uint32_t asked;
        int appends;
        // Requests of 0 and 1 are raised to 2, the smallest block that has a node to give.
        std::uint32_t nodesPerBlock;
        // One node per block is reserved, so this is the appends divided by nodesPerBlock - 1,
        // rounded up: 4 appends into blocks of 4 need two blocks, since the first holds three.
        std::uint32_t blocks;
    } cases[] = {
        {0, 3, 2, 3},  // node 0 of each block is reserved: one node per block of 2
        {1, 3, 2, 3},
        {2, 2, 2, 2},
        {4, 3, 4, 1},
        {4, 4, 4, 2},
        {1024, 1023, 1024, 1},
    };
    for (const Case& c : cases) {
        // The reset also drops the blocks counted so far, so each case starts from zero.
        ListNodePoolInit(c.asked);
        List list(ListCreate(nullptr));
        // The list pointer serves as a handy non-null value; with no release function it is not
        // freed as data.
        for (int i = 0; i < c.appends; ++i) ListAppend(list.get(), list.get());
        const sdif::testing::ListNodePoolView pool = sdif::testing::ListNodePoolState();
        EXPECT_EQ(pool.NodesPerBlock, c.nodesPerBlock) << c.asked;
        EXPECT_EQ(pool.BlockCount, c.blocks) << c.asked << " " << c.appends;
        EXPECT_EQ(ListCount(list.get()), std::uint32_t(c.appends));
    }
}

TEST_F(SdifListTest, NodesInUseSurviveAPoolReset) {
    List list = owning_list(3);
    KillListHead(list.get());  // a node on the free chain
    // The pool forgets its blocks and its free chain, yet the nodes holding 2 and 3 stay linked
    // and readable. The append below takes its node from a new block of 2.
    ListNodePoolInit(2);
    EXPECT_EQ(sdif::testing::ListNodePoolState().FreeNodes, 0u);
    EXPECT_EQ(sdif::testing::ListNodePoolState().BlockCount, 0u);
    ListAppend(list.get(), new int(7));
    EXPECT_EQ(values(list.get()), (std::vector<int>{2, 3, 7}));
}

TEST_F(SdifListTest, Reports) {
    struct Case {
        const char* name;
        void (*call)(SdifList* list);
        int tag;
        const char* text;
    } cases[] = {
        {"head of an empty list",
         [](SdifList* l) {
             // The list arrives with two elements, so it has to be emptied before its head can be
             // missing.
             ListClear(l);
             EXPECT_EQ(KillListHead(l), nullptr);
         },
         SDIF_ERR_FREE_NULL, "'KillListHead'"},
        {"kill nothing", [](SdifList*) { KillList(nullptr); }, SDIF_ERR_FREE_NULL, "'KillList'"},
        {"next after the tail",
         [](SdifList* l) {
             ListRewind(l);
             while (ListHasNext(l)) ListGetNext(l);
             // The cursor is on the tail here. The null result is seen in Return mode only, as a
             // throwing handler leaves the call first.
             EXPECT_EQ(ListGetNext(l), nullptr);
         },
         SDIF_ERR_ARRAY_POSITION, "'ListGetNext error, current node is the tail'"},
    };
    for (const Case& c : cases) {
        for (OnReport mode : {OnReport::Return, OnReport::Throw}) {
            List list = owning_list(2);
            RecordingHandlers handlers(mode);
            try {
                c.call(list.get());
            } catch (const ThrownReport&) {
            }
            ASSERT_EQ(handlers.tags(), std::vector<int>{c.tag}) << c.name;
            EXPECT_EQ(handlers.reports[0].level, eFatal);
            EXPECT_THAT(handlers.reports[0].text, HasSubstr(c.text)) << c.name;
            EXPECT_EQ(handlers.exits, mode == OnReport::Return ? 1 : 0);  // a handler that throws ends it first
            // The list is whole afterwards.
            ListAppend(list.get(), new int(5));
            // Works for the emptied list too, where 5 becomes the sole element; in the other cases
            // it follows 1 and 2.
            EXPECT_EQ(values(list.get()).back(), 5) << c.name;
        }
    }
}

TEST_F(SdifListTest, AllocationFailures) {
    for (OnReport mode : {OnReport::Return, OnReport::Throw}) {
        {
            RecordingHandlers handlers(mode);
            // A marker that is not null, so the null checked below can only have come from
            // ListCreate. When the handler throws, the assignment does not happen and the marker
            // stays.
            SdifList* list = reinterpret_cast<SdifList*>(1);
            try {
                FailAllocation failing(1);
                list = ListCreate(nullptr);
            } catch (const ThrownReport&) {
            }
            if (mode == OnReport::Return) {
                EXPECT_EQ(list, nullptr);
            }
            ASSERT_EQ(handlers.tags(), std::vector<int>{SDIF_ERR_ALLOCATION});
            EXPECT_THAT(handlers.reports[0].text, HasSubstr("'List allocation'"));
        }
        {
            List list = owning_list(2);
            ListNodePoolInit(2);  // the next append needs a new block
            RecordingHandlers handlers(mode);
            // Allocated before the failure is armed, so that the first allocation to fail is the
            // one inside the append.
            int* data = new int(3);
            SdifList* result = list.get();
            try {
                FailAllocation failing(1);
                result = ListAppend(list.get(), data);
            } catch (const ThrownReport&) {
            }
            if (mode == OnReport::Return) {
                EXPECT_EQ(result, nullptr);
            }
            ASSERT_EQ(handlers.tags(), std::vector<int>{SDIF_ERR_ALLOCATION});
            EXPECT_THAT(handlers.reports[0].text, HasSubstr("'List node allocation'"));
            EXPECT_EQ(values(list.get()), (std::vector<int>{1, 2}));  // unchanged; the data is still ours
            // The same pointer goes in again once allocation works; from here on the list owns it
            // and releases it at the end of the scope.
            ListAppend(list.get(), data);
            EXPECT_EQ(values(list.get()), (std::vector<int>{1, 2, 3}));
        }
    }
}

}  // namespace
