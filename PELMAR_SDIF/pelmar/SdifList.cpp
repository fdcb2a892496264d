/*
 * Keeps singly linked lists whose nodes are drawn from one shared pool instead of being allocated
 * one by one. Appending takes a node from the pool, and removing the head gives it back for reuse
 * by any list. The pool is guarded by its mutex, but a list itself is not, so each list needs a
 * single user at a time or a lock of its own. To walk a list, rewind it, then ask whether there is
 * a next element before getting it.
 */
#include "PELMAR_SDIF/pelmar/SdifList.h"

#include <mutex>

#include "PELMAR_SDIF/pelmar/SdifErrMess.h"
#include "PELMAR_SDIF/pelmar/SdifMemory.h"

namespace sdif {

namespace {

// Node 0 of every block is never handed out: its Next links the block to the one allocated before.
struct SdifListNodePool {
    SdifListNode* Blocks = nullptr;  // newest block
    std::uint32_t NodesPerBlock = 2;
    std::uint32_t BlockCount = 0;
    std::uint32_t NextIndex = 0;  // next free node of the newest block
    SdifListNode* FreeChain = nullptr;  // given-back nodes, the last one given back first
    // Blocks forgotten by a re-initialisation; never freed, since nodes in them may still be in use.
    SdifListNode* Retired = nullptr;
};

std::mutex gPoolMutex;
SdifListNodePool gPool;

// The caller must hold gPoolMutex; std::mutex is not recursive, so locking it again here would be
// an error.
SdifListNode* take_from_blocks() {
    // With 4 nodes per block, indices 1, 2 and 3 are handed out; at index 4 the block is used up
    // and a new one is allocated, starting again at 1.
    if (gPool.Blocks == nullptr || gPool.NextIndex == gPool.NodesPerBlock) {
        auto* block = static_cast<SdifListNode*>(SdifCalloc(gPool.NodesPerBlock, sizeof(SdifListNode)));
        if (block == nullptr) return nullptr;
        block[0].Next = gPool.Blocks;
        gPool.Blocks = block;
        ++gPool.BlockCount;
        gPool.NextIndex = 1;
    }
    return &gPool.Blocks[gPool.NextIndex++];
}

SdifListNode* take_node() {
    std::lock_guard<std::mutex> lock(gPoolMutex);
    // Given-back nodes are used up before a block is touched, so a list that grows and shrinks
    // does not keep adding blocks.
    if (SdifListNode* node = gPool.FreeChain) {
        gPool.FreeChain = node->Next;
        return node;
    }
    return take_from_blocks();
}

// Only the node is recycled. Its data is not released here, so the caller must have saved the
// pointer if it still needs it.
void give_back(SdifListNode* node) {
    std::lock_guard<std::mutex> lock(gPoolMutex);
    node->Next = gPool.FreeChain;
    node->Data = nullptr;
    gPool.FreeChain = node;
}

}  // namespace

void ListNodePoolInit(std::uint32_t nodesPerBlock) {
    std::lock_guard<std::mutex> lock(gPoolMutex);
    if (gPool.Blocks != nullptr) {
        // The oldest block is found so that the whole chain can be put in front of the blocks
        // retired earlier, which keeps them all reachable.
        SdifListNode* oldest = gPool.Blocks;
        while (oldest[0].Next != nullptr) oldest = oldest[0].Next;
        oldest[0].Next = gPool.Retired;
        gPool.Retired = gPool.Blocks;
    }
    gPool.Blocks = nullptr;
    gPool.BlockCount = 0;
    gPool.NextIndex = 0;
    gPool.FreeChain = nullptr;  // its nodes lie in the retired blocks
    gPool.NodesPerBlock = nodesPerBlock < 2 ? 2 : nodesPerBlock;
}

SdifListNode* ListNodePoolTake() {
    std::lock_guard<std::mutex> lock(gPoolMutex);
    // Bypasses the given-back nodes, so the node always comes from a block.
    return take_from_blocks();
}

SdifList* ListCreate(SdifFreeDataFunction killer) {
    SdifList* list = SdifNew<SdifList>();
    if (list == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "List allocation");
        return nullptr;
    }
    list->Killer = killer;
    return list;
}

SdifList* ListAppend(SdifList* list, void* data) {
    SdifListNode* node = take_node();
    if (node == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "List node allocation");
        return nullptr;
    }
    // A reused node still carries its link in the free chain, so Next must be cleared before the
    // node becomes the tail.
    node->Next = nullptr;
    node->Data = data;
    if (list->Head == nullptr) {
        list->Head = node;
    } else {
        list->Tail->Next = node;
    }
    list->Tail = node;
    ++list->NbData;
    return list;
}

SdifList* KillListHead(SdifList* list) {
    if (list->Head == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_FREE_NULL, "KillListHead");
        return nullptr;
    }
    SdifListNode* head = list->Head;
    void* data = head->Data;
    // Unlinked before the killer runs, so that a killer that reports and throws leaves a whole list.
    if (head == list->Tail) list->Tail = nullptr;
    list->Head = head->Next;
    --list->NbData;
    // The pool lock is released again when this returns, so the killer may itself use lists
    // without a deadlock.
    give_back(head);
    if (list->Killer != nullptr) list->Killer(data);
    return list;
}

void ListClear(SdifList* list) {
    while (list->Head != nullptr) KillListHead(list);
}

void KillList(SdifList* list) {
    if (list == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_FREE_NULL, "KillList");
        return;
    }
    ListClear(list);
    SdifFree(list);
}

void* ListFirst(SdifList* list) {
    if (list->Head == nullptr) return nullptr;
    list->Curr = list->Head;
    return list->Curr->Data;
}

void* ListLast(SdifList* list) { return list->Tail ? list->Tail->Data : nullptr; }

void* ListCurrent(SdifList* list) { return list->Curr ? list->Curr->Data : nullptr; }

void* ListGetNext(SdifList* list) {
    // After a rewind the first call gives the head, or null for an empty list. On the tail the
    // cursor stays where it is and the call is reported, so test for a next element first.
    if (list->Curr == nullptr) {
        list->Curr = list->Head;
    } else if (list->Curr == list->Tail) {
        SDIF_REPORT(nullptr, SDIF_ERR_ARRAY_POSITION, "ListGetNext error, current node is the tail");
        return nullptr;
    } else {
        list->Curr = list->Curr->Next;
    }
    return list->Curr ? list->Curr->Data : nullptr;
}

// A rewound cursor is null and so differs from the tail of a non-empty list, which makes the
// answer 1 before the first element.
int ListHasNext(SdifList* list) { return list->Head != nullptr && list->Curr != list->Tail ? 1 : 0; }

int ListIsEmpty(SdifList* list) { return list->Head == nullptr ? 1 : 0; }

int ListRewind(SdifList* list) {
    list->Curr = nullptr;
    return list->Head != nullptr ? 1 : 0;
}

std::uint32_t ListCount(SdifList* list) { return list->NbData; }

namespace testing {

ListNodePoolView ListNodePoolState() {
    std::lock_guard<std::mutex> lock(gPoolMutex);
    std::uint32_t freeNodes = 0;
    // Counted by walking the chain under the lock, since the pool keeps no total of its free
    // nodes.
    for (SdifListNode* n = gPool.FreeChain; n != nullptr; n = n->Next) ++freeNodes;
    return {gPool.NodesPerBlock, gPool.BlockCount, gPool.NextIndex, freeNodes};
}

}  // namespace testing

}  // namespace sdif
