// A doubly linked queue that never gives its nodes back while it lives: removed nodes go, with
// the item they hold, into a pool of free nodes that later pushes reuse. Pointer queues may own
// their items; value queues hold copies. Header-only so that every library can use it.
#pragma once

#include <climits>
#include <cstddef>
#include <iterator>
#include <new>
#include <stdexcept>
#include <type_traits>

template <class T>
class KRVQueue {
    static constexpr bool kPointerItems = std::is_pointer_v<T>;

    struct Link {
        Link* next;
        Link* prev;
    };
    struct Node : Link {
        template <class U>
        explicit Node(U&& value) : item(static_cast<U&&>(value)) {}
        T item;
    };

public:
    // The largest number of items the queue holds; one more throws std::length_error.
    static constexpr int kMaxCount = INT_MAX;

    template <bool IsConst>
    class Position {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<IsConst, const T*, T*>;
        using reference = std::conditional_t<IsConst, const T&, T&>;

        Position() = default;
        template <bool C = IsConst, class = std::enable_if_t<C>>
        Position(const Position<false>& other) : mLink(other.mLink) {}

        reference operator*() const { return static_cast<Node*>(mLink)->item; }
        pointer operator->() const { return &static_cast<Node*>(mLink)->item; }
        Position& operator++() { mLink = mLink->next; return *this; }
        Position operator++(int) { Position old = *this; mLink = mLink->next; return old; }
        Position& operator--() { mLink = mLink->prev; return *this; }
        Position operator--(int) { Position old = *this; mLink = mLink->prev; return old; }
        friend bool operator==(const Position& a, const Position& b) { return a.mLink == b.mLink; }

    private:
        friend class KRVQueue;
        template <bool>
        friend class Position;
        explicit Position(Link* link) : mLink(link) {}
        Link* mLink = nullptr;
    };
    using iterator = Position<false>;
    using const_iterator = Position<true>;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    explicit KRVQueue(bool ownsItems = false) : mOwnsItems(ownsItems) {
        mItems.next = mItems.prev = &mItems;
        mPool.next = mPool.prev = &mPool;
    }
    // The sentinels live inside the object and positions point at them.
    KRVQueue(const KRVQueue&) = delete;
    KRVQueue& operator=(const KRVQueue&) = delete;

    ~KRVQueue() {
        freeList(mPool);
        freeList(mItems);
    }

    // Appends an item, reusing the first pooled node when there is one.
    void push_back(const T& item) { place(&mItems, item, kPointerItems ? "KRVQueue<T*>::push_back: KRVQueue is locked\n"
                                                                      : "KRVQueue<>::push_back: Queue is locked\n"); }

    // Places an item before pos and returns its position.
    iterator insert(iterator pos, const T& item) {
        return iterator(place(pos.mLink, item, kPointerItems ? "KRVQueue<T*>::insert: KRVQueue is locked\n"
                                                             : "KRVQueue<>::insert: KRVQueue is locked\n"));
    }

    // Moves the first node, with its item, to the end of the pool. Nothing on an empty queue.
    void pop_front() {
        if (mCount > 0) toPool(mItems.next);
    }

    // Moves the node at pos, with its item, to the end of the pool; returns the following position.
    iterator erase(iterator pos) {
        if (pos.mLink == &mItems) return pos;
        Link* following = pos.mLink->next;
        toPool(pos.mLink);
        return iterator(following);
    }

    // Lends the item of the first pooled node and locks the queue until that item is pushed again.
    // Pointer queues return the item, value queues the address of the node's value, which the
    // caller fills in place and then pushes. Null, and no lock, when there is nothing to lend.
    auto takeFree() {
        if constexpr (kPointerItems) {
            if (mFreeCount == 0) return T(nullptr);
            T item = static_cast<Node*>(mPool.next)->item;
            // A pooled null cannot be pushed back as "the same item"; lending it would leave the
            // queue locked against the new object that the caller then makes.
            if (item) mLocked = true;
            return item;
        } else {
            if (mFreeCount == 0) return static_cast<T*>(nullptr);
            mLocked = true;
            return &static_cast<Node*>(mPool.next)->item;
        }
    }

    // Moves every node, in order, to the end of the pool; items stay in their nodes for reuse.
    void clear() {
        if (mCount == 0) return;
        Link* first = mItems.next;
        Link* last = mItems.prev;
        mItems.next = mItems.prev = &mItems;
        first->prev = mPool.prev;
        mPool.prev->next = first;
        last->next = &mPool;
        mPool.prev = last;
        mFreeCount += mCount;
        mCount = 0;
    }

    int size() const { return mCount; }
    bool empty() const { return mCount == 0; }
    int freeCount() const { return mFreeCount; }
    bool isLocked() const { return mLocked; }
    bool ownsItems() const { return mOwnsItems; }
    void setOwnsItems(bool owns) { mOwnsItems = owns; }

    T& front() { return static_cast<Node*>(mItems.next)->item; }
    const T& front() const { return static_cast<const Node*>(mItems.next)->item; }
    T& back() { return static_cast<Node*>(mItems.prev)->item; }
    const T& back() const { return static_cast<const Node*>(mItems.prev)->item; }

    iterator begin() { return iterator(mItems.next); }
    iterator end() { return iterator(&mItems); }
    const_iterator begin() const { return const_iterator(mItems.next); }
    const_iterator end() const { return const_iterator(const_cast<Link*>(&mItems)); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }
    reverse_iterator rbegin() { return reverse_iterator(end()); }
    reverse_iterator rend() { return reverse_iterator(begin()); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

protected:
    // Protected so that a test can stand at the length limit without two billion pushes.
    int mCount = 0;
    int mFreeCount = 0;

private:
    static constexpr std::align_val_t kNodeAlign{alignof(Node) > 16 ? alignof(Node) : 16};

    static Node* newNode(const T& item) {
        void* memory = ::operator new(sizeof(Node), kNodeAlign);
        try {
            return new (memory) Node(item);
        } catch (...) {
            ::operator delete(memory, kNodeAlign);
            throw;
        }
    }

    static void deleteNode(Link* link) {
        Node* node = static_cast<Node*>(link);
        node->~Node();
        ::operator delete(node, kNodeAlign);
    }

    static void unlink(Link* link) {
        link->prev->next = link->next;
        link->next->prev = link->prev;
    }

    static void linkBefore(Link* link, Link* before) {
        link->next = before;
        link->prev = before->prev;
        before->prev->next = link;
        before->prev = link;
    }

    void toPool(Link* link) {
        unlink(link);
        linkBefore(link, &mPool);
        --mCount;
        ++mFreeCount;
    }

    // Every check and every step that can throw comes before a node moves.
    Link* place(Link* before, const T& item, const char* lockedText) {
        if (mCount >= kMaxCount) throw std::length_error("list<T> too long");
        if (mFreeCount == 0) {
            Link* node = newNode(item);
            linkBefore(node, before);
            ++mCount;
            return node;
        }
        Node* node = static_cast<Node*>(mPool.next);
        if (mLocked) {
            bool same;
            if constexpr (kPointerItems) {
                same = node->item == item;
            } else {
                same = &node->item == &item;
            }
            if (!same) throw std::logic_error(lockedText);
            mLocked = false;
        } else if constexpr (kPointerItems) {
            // The node may still hold the very item being pushed: deleting it would queue a
            // dangling pointer.
            if (mOwnsItems && node->item && node->item != item) delete node->item;
            node->item = item;
        } else {
            node->item = item;
        }
        unlink(node);
        linkBefore(node, before);
        --mFreeCount;
        ++mCount;
        return node;
    }

    void freeList(Link& sentinel) {
        Link* link = sentinel.next;
        while (link != &sentinel) {
            Link* next = link->next;
            if constexpr (kPointerItems) {
                if (mOwnsItems) delete static_cast<Node*>(link)->item;
            }
            deleteNode(link);
            link = next;
        }
        sentinel.next = sentinel.prev = &sentinel;
    }

    Link mItems;
    Link mPool;
    bool mLocked = false;
    bool mOwnsItems;
};
