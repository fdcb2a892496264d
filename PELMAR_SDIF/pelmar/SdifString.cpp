/*
 * Implements a zero-terminated text buffer that grows on appending and is read back through its
 * own position, plus plain text copies. Appending moves Length and reading moves ReadPos, so one
 * string can be filled and then parsed. Length stays below Capacity, which always leaves a byte
 * for the terminating zero.
 */
#include "PELMAR_SDIF/pelmar/SdifString.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "PELMAR_SDIF/pelmar/SdifErrMess.h"
#include "PELMAR_SDIF/pelmar/SdifMemory.h"

namespace sdif {

namespace {

void report_string_allocation(int error) {
    std::fprintf(stderr, "SdifStringNew memory allocation: %s\n", std::strerror(error));
    SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "SdifString Memory Allocation");
}

}  // namespace

SdifString* SdifStringNew() {
    std::unique_ptr<SdifString, SdifFreeDeleter> string(SdifNew<SdifString>());
    char* text = string ? static_cast<char*>(SdifCalloc(SdifStringStep, 1)) : nullptr;
    if (text == nullptr) {
        // The error number is saved first, because freeing the record or printing may change it.
        const int error = errno;
        string.reset();
        report_string_allocation(error);
        return nullptr;
    }
    string->Text = text;
    string->Capacity = SdifStringStep;
    return string.release();
}

void SdifStringDelete(SdifString* string) {
    if (string == nullptr) return;
    SdifFree(string->Text);
    SdifFree(string);
}

int SdifStringAppendText(SdifString* string, const char* text) {
    const std::uint64_t n = std::strlen(text);
    const std::uint64_t room = std::uint64_t(string->Capacity) - string->Length;
    // With 8 bytes of room and a text of 10, 11 are needed: (10 - 8) / 128 is 0, so capacity 128
    // grows by one step to 256. The subtraction cannot wrap, since n is at least room whenever
    // this branch is taken.
    if (room < n + 1) {
        // The smallest growth in steps of 128 bytes that leaves room for the text and its zero.
        const std::uint64_t capacity = string->Capacity + (n - room) / SdifStringStep * SdifStringStep + SdifStringStep;
        // Capacity is a 32-bit field, so a larger size is handled like a failed allocation.
        void* grown = capacity <= std::numeric_limits<std::uint32_t>::max() ? SdifRealloc(string->Text, capacity)
                                                                             : nullptr;
        if (grown == nullptr) {
            std::fputs("No more memory available!!!\n", stderr);
            return 0;
        }
        string->Text = static_cast<char*>(grown);
        std::memset(string->Text + string->Capacity, 0, capacity - string->Capacity);
        string->Capacity = static_cast<std::uint32_t>(capacity);
    }
    std::memcpy(string->Text + string->Length, text, n + 1);
    string->Length += static_cast<std::uint32_t>(n);
    return 1;
}

int SdifStringReadChar(SdifString* string) {
    // The position advances even at the end, so a following SdifStringUnreadChar undoes this read
    // exactly, whether or not it delivered a character.
    const std::uint32_t pos = string->ReadPos++;
    return pos < string->Length ? static_cast<signed char>(string->Text[pos]) : 0;
}

int SdifStringUnreadChar(SdifString* string) {
    if (string->ReadPos == 0) return 0;
    --string->ReadPos;
    return 1;
}

int SdifStringAtEnd(SdifString* string) { return string->ReadPos >= string->Length ? 1 : 0; }

char* SdifTextDuplicate(const char* text, std::uint32_t n) {
    auto* copy = static_cast<char*>(SdifCalloc(std::size_t(n) + 1, 1));
    if (copy == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, text);
        return nullptr;
    }
    // The buffer has one zeroed byte more than can be copied, so the result is terminated even
    // when the text is cut at n.
    std::strncpy(copy, text ? text : "", n);
    return copy;
}

void SdifTextRelease(char* text) {
    if (text == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_FREE_NULL, "String free");
        return;
    }
    SdifFree(text);
}

}  // namespace sdif
