// Singly linked list with an iteration cursor. Nodes come from one process-wide pool (blocks of
// nodes and a chain of given-back nodes), guarded by a mutex so that files on different threads
// can share it.
#pragma once

#include <cstdint>

namespace sdif {

// Releases one element's data.
using SdifFreeDataFunction = void (*)(void* data);

struct SdifListNode {
    SdifListNode* Next;
    void* Data;
};

struct SdifList {
    SdifListNode* Head;
    SdifListNode* Tail;
    SdifListNode* Curr;  // cursor: null means before the head
    SdifFreeDataFunction Killer;  // a list with a killer owns its data
    std::uint32_t NbData;
};

// Null after reporting an allocation error.
SdifList* ListCreate(SdifFreeDataFunction killer);
// Appends at the tail and returns the list. When no node can be had it reports an allocation error
// and returns null; the list is unchanged and the data stays the caller's.
SdifList* ListAppend(SdifList* list, void* data);
// Removes the head (its data released by the killer). Null after reporting when the list is empty.
SdifList* KillListHead(SdifList* list);
void ListClear(SdifList* list);
// Removes every node and frees the list.
void KillList(SdifList* list);

void* ListFirst(SdifList* list);  // moves the cursor to the head
void* ListLast(SdifList* list);   // cursor unchanged
void* ListCurrent(SdifList* list);
void* ListGetNext(SdifList* list);
int ListHasNext(SdifList* list);
int ListIsEmpty(SdifList* list);
int ListRewind(SdifList* list);
std::uint32_t ListCount(SdifList* list);

// Forgets every block and given-back node (nodes in use stay valid) and sets the block size;
// sizes below 2 are taken as 2, since node 0 of each block links the blocks.
void ListNodePoolInit(std::uint32_t nodesPerBlock);
// A fresh node, or null when no block can be allocated (not reported here).
SdifListNode* ListNodePoolTake();

namespace testing {

struct ListNodePoolView {
    std::uint32_t NodesPerBlock;
    std::uint32_t BlockCount;
    std::uint32_t NextIndex;
    std::uint32_t FreeNodes;
};
ListNodePoolView ListNodePoolState();

}  // namespace testing

}  // namespace sdif
