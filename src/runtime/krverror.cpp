/*
 * Implements the base exception, which owns its message as a malloc'ed C string. Constructors and
 * assignment all build that string through assign, which joins two parts or falls back to the
 * default text when both are empty.
 */
#include "runtime/krverror.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace krv_2_99_94 {

KRVError::KRVError() : mCategory(48), mExitValue(-1) { assign(nullptr, nullptr); }

KRVError::KRVError(const char* prefix, const char* text, int category, int exitValue)
    : mCategory(category), mExitValue(exitValue) {
    assign(prefix, text);
}

KRVError::KRVError(const std::string& message, int category, int exitValue)
    : mCategory(category), mExitValue(exitValue) {
    assign(message.c_str(), nullptr);
}

KRVError::KRVError(const KRVError& other)
    : std::exception(other), mCategory(other.mCategory), mExitValue(other.mExitValue) {
    assign(other.mMessage, nullptr);
}

KRVError& KRVError::operator=(const KRVError& other) {
    if (this != &other) {
        std::free(mMessage);
        // Cleared so that, if assign throws, the destructor does not free the old block again.
        mMessage = nullptr;
        mCategory = other.mCategory;
        mExitValue = other.mExitValue;
        assign(other.mMessage, nullptr);
    }
    return *this;
}

KRVError::~KRVError() { std::free(mMessage); }

// The caller owns the copy. It is a plain KRVError whatever the source was, so its category is
// what still tells the kind.
KRVError* KRVError::clone() const { return new (std::nothrow) KRVError(*this); }

// Overwrites mMessage without freeing it, so an old message must be released before the call.
void KRVError::assign(const char* prefix, const char* text) {
    size_t a = prefix ? std::strlen(prefix) : 0;
    size_t b = text ? std::strlen(text) : 0;
    const char* source = nullptr;
    if (a + b == 0) {
        source = kDefaultMessage;
        a = std::strlen(kDefaultMessage);
    }
    mMessage = static_cast<char*>(std::malloc(a + b + 1));
    if (!mMessage) throw std::bad_alloc();
    if (source) {
        std::memcpy(mMessage, source, a + 1);
        return;
    }
    if (a) std::memcpy(mMessage, prefix, a);
    if (b) std::memcpy(mMessage + a, text, b);
    mMessage[a + b] = '\0';
}

}  // namespace krv_2_99_94
