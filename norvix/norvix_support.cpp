// The out-of-line parts of the containers: releasing storage and raising the library's errors.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "norvix/norvix_reduce.h"
#include "norvix/norvix_routines.h"
#include "norvix/norvix_storage.h"
#include "norvix/norvix_vector.h"
#include "norvix/norvix_views.h"

namespace norvix {

// Backs the header templates with compiled code: the shared storage handle's counter setup and
// release, a four-lane float sum, and the functions that raise errors. The templates call the
// throw helpers when a size or argument check fails, and none of those helpers returns. Most raise
// the library's own error type, while the storage limit raises std::length_error.
void throwError(const char* text) { throw error(text); }
void throwError(const std::string& text) { throw error(text); }

SharedStorage::SharedStorage(StorageBlockBase* block, bool owns) : mStorage(block), mOwns(owns) {
    try {
        mCount = static_cast<int32_t*>(::operator new(sizeof(int32_t), std::align_val_t(kStorageAlignment)));
    } catch (...) {
        // A constructor that throws never gets its destructor run, so an owned block would leak
        // unless it is destroyed here.
        if (owns && block) block->destroy();
        throw;
    }
    *mCount = 1;
}

void SharedStorage::release() noexcept {
    if (mCount) {
        // With three handles the count goes 3, 2, 1, and only the step to 0 frees anything. A
        // block that is not owned survives, but its counter is still freed.
        if (--*mCount <= 0) {
            if (mOwns && mStorage) mStorage->destroy();
            ::operator delete(mCount, std::align_val_t(kStorageAlignment));
        }
    }
    // Clearing the pointers makes a second release, such as the destructor's after an explicit
    // call, do nothing.
    mStorage = nullptr;
    mCount = nullptr;
}

namespace detail {

void checkFailed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "norvix check failed: %s (%s:%d)\n", what, file, line);
    // Aborts instead of throwing, so no destructors run and no caller can catch it.
    std::abort();
}

// Also reached for negative vector counts and when a fixed block is asked to grow.
void throwLengthError() { throw std::length_error("norvix: element count beyond the storage limit"); }

void throwOrientationError(const char* prefix) {
    throw error(std::string(prefix) + "adjustment of orientation failed for 2d argument object Vector<>::operator=(OBJS)\n");
}

void throwSliceStepError() { throw error("Slice<INDEX>:: creating slice with offset 0 is not supported\n"); }

void throw2dResizeError() { throw error("2d resize of vector requested.", 1020, kDenseVectorHeader); }

void throwRangeAlignmentError() { throw error("Alignment problem in range evlaution of expression\n"); }

float sumFourLane(const float* p, int n) {
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    int i = 0;
    // For n = 10 the lanes take elements 0 to 7 and the tail loop adds 8 and 9; n of 0 or less
    // gives 0.
    for (; i + 4 <= n; i += 4) {
        s0 += p[i];
        s1 += p[i + 1];
        s2 += p[i + 2];
        s3 += p[i + 3];
    }
    // Float addition is not associative, so another pairing of the lanes can change the last bits.
    float s = (s0 + s2) + (s1 + s3);
    for (; i < n; ++i) s += p[i];
    return s;
}

void throwEmptyVector() { throw error("min/max_elem called for empty vector \n"); }
void throwEmptyExpression() { throw error("min/max_elem called for empty expression \n"); }

void throwFilterOutputTooSmall(int inputSize, int outputSize) {
    // The sizes go to stderr because the exception text does not carry them.
    std::fprintf(stderr, "filter_vec:: input size %d does not fit in output container of size %d \n", inputSize, outputSize);
    throw error("ERROR:: output vector size too small \n");
}

void throwSortInPlace() {
    throw error("norvix::error", "sort (const Tin& datain, Tout& dataout, Tind& outind...) called with inplace arguments\n");
}

void throwInterpOutputTooSmall() { throw error("interp1m: output container does not hold enough elements for the result!\n"); }
void throwInterpSizeMismatch() { throw error("interp1m: sizes of input containers xin and yin do not match!\n"); }
void throwInterpEmpty(bool pointForm) {
    throw error(pointForm ? "interp1m: nothing to interpolate, input container xin is empty!\n"
                          : "interp1m: nothing to interpolate, input containers xin is empty!\n");
}

void throwConvResultTooSmall(int resultSize, int needed) {
    std::fprintf(stderr, "result vector contains only %d instead of %d elements\n", resultSize, needed);
    throw error("ERROR conv(B,C,A):: result vector too small\n");
}

void throwPaddedTargetTooSmall() { throw error("copyZeroPadded: target container holds fewer elements than requested\n"); }

}  // namespace detail
}  // namespace norvix
