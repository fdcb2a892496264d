// Index sort: an introspective sort of the index vector (partitions down to 32 elements, a heap
// sort when the depth runs out, insertion sort for the small pieces). Values order first, the
// smaller index breaks ties, so the result is that of a stable sort whatever the partitioning.
#include <cstddef>
#include <utility>

#include "norvix/norvix_routines.h"

namespace norvix::detail {
namespace {

template <class T>
struct IndexOrder {
    const T* data;
    std::ptrdiff_t step;
    bool descending;

    T value(int i) const { return data[std::ptrdiff_t(i) * step]; }
    // True when index a goes before index b.
    bool before(int a, int b) const {
        const T va = value(a), vb = value(b);
        if (descending ? va > vb : va < vb) return true;
        if (descending ? vb > va : vb < va) return false;
        return a < b;
    }
};

template <class T>
void insertionSort(int* first, int* last, const IndexOrder<T>& order) {
    for (int* i = first + 1; i < last; ++i) {
        const int moving = *i;
        int* j = i;
        while (j > first && order.before(moving, *(j - 1))) {
            *j = *(j - 1);
            --j;
        }
        *j = moving;
    }
}

template <class T>
void siftDown(int* heap, std::ptrdiff_t root, std::ptrdiff_t n, const IndexOrder<T>& order) {
    const int moving = heap[root];
    for (;;) {
        std::ptrdiff_t child = 2 * root + 1;
        if (child >= n) break;
        if (child + 1 < n && order.before(heap[child], heap[child + 1])) ++child;
        if (!order.before(moving, heap[child])) break;
        heap[root] = heap[child];
        root = child;
    }
    heap[root] = moving;
}

template <class T>
void heapSort(int* first, int* last, const IndexOrder<T>& order) {
    const std::ptrdiff_t n = last - first;
    for (std::ptrdiff_t k = n / 2 - 1; k >= 0; --k) siftDown(first, k, n, order);
    for (std::ptrdiff_t end = n - 1; end > 0; --end) {
        const int top = first[0];
        first[0] = first[end];
        first[end] = top;
        siftDown(first, 0, end, order);
    }
}

template <class T>
void introSort(int* first, int* last, int depth, const IndexOrder<T>& order) {
    while (last - first > 32) {
        if (depth-- == 0) {
            heapSort(first, last, order);
            return;
        }
        // Median of three as the pivot; every scan is bounded, so unordered values (NaN) are safe.
        int* mid = first + (last - first) / 2;
        int a = *first, b = *mid, c = *(last - 1);
        if (order.before(b, a)) std::swap(a, b);
        if (order.before(c, b)) std::swap(b, c);
        if (order.before(b, a)) std::swap(a, b);
        const int pivot = b;
        int* i = first;
        int* j = last - 1;
        for (;;) {
            while (i < last && order.before(*i, pivot)) ++i;
            while (j > first && order.before(pivot, *j)) --j;
            if (i >= j) break;
            std::swap(*i, *j);
            ++i;
            --j;
        }
        int* split = j + 1;
        if (split <= first || split >= last) split = first + (last - first) / 2;
        if (split - first < last - split) {
            introSort(first, split, depth, order);
            first = split;
        } else {
            introSort(split, last, depth, order);
            last = split;
        }
    }
    insertionSort(first, last, order);
}

template <class T>
void sortWith(const T* data, std::ptrdiff_t step, int n, int* index, bool descending) {
    int depth = 0;
    for (int k = n; k > 1; k >>= 1) depth += 2;
    introSort(index, index + n, depth, IndexOrder<T>{data, step, descending});
}

}  // namespace

void sortIndices(const float* data, std::ptrdiff_t step, int n, int* index, bool descending) {
    sortWith(data, step, n, index, descending);
}
void sortIndices(const double* data, std::ptrdiff_t step, int n, int* index, bool descending) {
    sortWith(data, step, n, index, descending);
}
void sortIndices(const int* data, std::ptrdiff_t step, int n, int* index, bool descending) {
    sortWith(data, step, n, index, descending);
}

}  // namespace norvix::detail
