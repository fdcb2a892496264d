// The printf conversions that the callers of each catalogue key pass, generated from
// the message table. A text whose conversions do not fit is never used as a format.
#pragma once

#include <cstddef>

namespace krv {

struct MessageSignature {
    const char* key;
    const char* classes;  // argument classes, see conversionClasses
};

extern const MessageSignature kMessageSignatures[];  // sorted by key
extern const std::size_t kMessageSignatureCount;

// The signature of a key, or null when the key is not in the table.
const MessageSignature* findMessageSignature(const char* key);

}  // namespace krv
