// Reference-counted, 16-byte aligned element storage shared by vectors and matrices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "norvix/norvix_error.h"

// Checked builds verify what the release build trusts (operand counts, stale data pointers).
#if defined(KRV_CHECKED_BUILD)
#define NORVIX_CHECK(cond, what) ((cond) ? (void)0 : ::norvix::detail::checkFailed(what, __FILE__, __LINE__))
#else
#define NORVIX_CHECK(cond, what) ((void)0)
#endif

namespace norvix {

namespace detail {
[[noreturn]] void checkFailed(const char* what, const char* file, int line);
[[noreturn]] void throwLengthError();
}  // namespace detail

inline constexpr std::size_t kStorageAlignment = 16;

// Element allocator: every buffer starts on a 16-byte boundary so that four floats load at once.
template <class T>
struct aligned_allocator {
    using value_type = T;
    static constexpr std::size_t kAlign = alignof(T) > kStorageAlignment ? alignof(T) : kStorageAlignment;

    aligned_allocator() noexcept = default;
    template <class U>
    aligned_allocator(const aligned_allocator<U>&) noexcept {}

    // Element counts are int32 throughout the library.
    static constexpr std::size_t max_size() noexcept {
        constexpr std::size_t byBytes = std::size_t(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(T);
        constexpr std::size_t byCount = std::size_t(std::numeric_limits<int32_t>::max());
        return byBytes < byCount ? byBytes : byCount;
    }
    T* allocate(std::size_t n) {
        if (n > max_size()) detail::throwLengthError();
        return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(kAlign)));
    }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t(kAlign)); }

    template <class U>
    bool operator==(const aligned_allocator<U>&) const noexcept { return true; }
};

// What every storage block has, whatever its element type: one release routine serves them all.
class StorageBlockBase {
public:
    using DestroyFn = void (*)(StorageBlockBase*) noexcept;
    void destroy() noexcept { mDestroy(this); }

    // Blocks and counters are allocated on 16-byte boundaries as well.
    static void* operator new(std::size_t bytes) { return ::operator new(bytes, std::align_val_t(kStorageAlignment)); }
    static void operator delete(void* p) noexcept { ::operator delete(p, std::align_val_t(kStorageAlignment)); }

protected:
    explicit StorageBlockBase(DestroyFn destroy) : mDestroy(destroy) {}
    ~StorageBlockBase() = default;

private:
    DestroyFn mDestroy;
};

// A growable contiguous array over aligned memory, growing to old + old/2 (or the count needed).
// A fixed block lives in a buffer it does not own and never reallocates.
template <class T>
class alignas(16) StorageBlock : public StorageBlockBase {
public:
    StorageBlock() noexcept : StorageBlockBase(&destroyBlock) {}
    StorageBlock(T* buffer, std::size_t capacity) noexcept
        : StorageBlockBase(&destroyBlock), mBegin(buffer), mEnd(buffer), mCap(buffer + capacity), mFixed(true) {}
    StorageBlock(const StorageBlock&) = delete;
    StorageBlock& operator=(const StorageBlock&) = delete;
    ~StorageBlock() {
        destroyRange(mBegin, mEnd);
        if (!mFixed && mBegin) aligned_allocator<T>().deallocate(mBegin, capacity());
    }

    std::size_t size() const noexcept { return std::size_t(mEnd - mBegin); }
    std::size_t capacity() const noexcept { return std::size_t(mCap - mBegin); }
    T* begin() const noexcept { return mBegin; }
    T* end() const noexcept { return mEnd; }
    bool fixed() const noexcept { return mFixed; }
    static constexpr std::size_t max_size() noexcept { return aligned_allocator<T>::max_size(); }

    void reserve(std::size_t n) {
        if (n > capacity()) reallocate(n);
    }
    void resize(std::size_t n) { resizeWith(n, [](T* p) { ::new (static_cast<void*>(p)) T(); }); }
    void resize(std::size_t n, const T& value) {
        if (n > size() && mBegin <= &value && &value < mEnd) {
            const T copy(value);  // the value may live in the buffer that is about to move
            resizeWith(n, [&copy](T* p) { ::new (static_cast<void*>(p)) T(copy); });
        } else {
            resizeWith(n, [&value](T* p) { ::new (static_cast<void*>(p)) T(value); });
        }
    }
    void push_back(const T& value) { resize(size() + 1, value); }
    void clear() noexcept {
        destroyRange(mBegin, mEnd);
        mEnd = mBegin;
    }

private:
    static void destroyBlock(StorageBlockBase* base) noexcept { delete static_cast<StorageBlock*>(base); }

    static void destroyRange(T* first, T* last) noexcept {
        if constexpr (!std::is_trivially_destructible_v<T>) {
            for (; first != last; ++first) first->~T();
        }
    }

    template <class Init>
    void resizeWith(std::size_t n, Init init) {
        const std::size_t old = size();
        if (n <= old) {
            destroyRange(mBegin + n, mEnd);
            mEnd = mBegin + n;
            return;
        }
        if (n > capacity()) {
            if (n > max_size()) detail::throwLengthError();
            std::size_t grown = capacity() + capacity() / 2;
            if (grown > max_size()) grown = max_size();
            reallocate(grown > n ? grown : n);
        }
        T* p = mEnd;
        T* const last = mBegin + n;  // hoisted: stores of byte elements could alias mBegin
        try {
            for (; p != last; ++p) init(p);
        } catch (...) {
            destroyRange(mEnd, p);
            throw;
        }
        mEnd = p;
    }

    void reallocate(std::size_t capacity) {
        if (mFixed || capacity > max_size()) detail::throwLengthError();
        aligned_allocator<T> alloc;
        T* fresh = alloc.allocate(capacity);
        const std::size_t count = size();
        if constexpr (std::is_trivially_copyable_v<T>) {
            if (count) std::memcpy(static_cast<void*>(fresh), static_cast<const void*>(mBegin), count * sizeof(T));
        } else {
            std::size_t done = 0;
            try {
                for (; done < count; ++done) ::new (static_cast<void*>(fresh + done)) T(mBegin[done]);
            } catch (...) {
                destroyRange(fresh, fresh + done);
                alloc.deallocate(fresh, capacity);
                throw;
            }
            destroyRange(mBegin, mEnd);
        }
        if (mBegin) alloc.deallocate(mBegin, this->capacity());
        mBegin = fresh;
        mEnd = fresh + count;
        mCap = fresh + capacity;
    }

    T* mBegin = nullptr;
    T* mEnd = nullptr;
    T* mCap = nullptr;
    bool mFixed = false;
};

// An empty block for a new vector.
template <class T>
StorageBlock<T>* newStorageBlock() {
    return new StorageBlock<T>();
}

// The handle embedded in every vector and matrix: the block, a separately allocated int32
// reference count, and whether the block belongs to this family of handles.
// Counts are plain integers: a vector and its shared copies belong to one thread at a time.
class SharedStorage {
public:
    SharedStorage() noexcept = default;
    // Starts a family with a count of 1; an owned block is destroyed if the counter cannot be had.
    SharedStorage(StorageBlockBase* block, bool owns);
    SharedStorage(const SharedStorage& other) noexcept
        : mStorage(other.mStorage), mCount(other.mCount), mOwns(other.mOwns) {
        if (mCount) ++*mCount;
    }
    SharedStorage& operator=(const SharedStorage& other) noexcept {
        if (mCount != other.mCount || mStorage != other.mStorage) {
            SharedStorage copy(other);
            swap(copy);
        }
        return *this;
    }
    ~SharedStorage() { release(); }

    // Drops this reference; the last one frees an owned block, and the counter in any case.
    void release() noexcept;
    void swap(SharedStorage& other) noexcept {
        std::swap(mStorage, other.mStorage);
        std::swap(mCount, other.mCount);
        std::swap(mOwns, other.mOwns);
    }

    StorageBlockBase* storage() const noexcept { return mStorage; }
    const int32_t* countPointer() const noexcept { return mCount; }
    int useCount() const noexcept { return mCount ? *mCount : 0; }
    bool owns() const noexcept { return mOwns; }

private:
    StorageBlockBase* mStorage = nullptr;
    int32_t* mCount = nullptr;
    bool mOwns = false;
};

}  // namespace norvix
