// A growable text buffer that can also be read back character by character, and the core's text
// copies.
#pragma once

#include <cstdint>

namespace sdif {

struct SdifString {
    char* Text;  // owned, zero-terminated
    std::uint32_t Capacity;  // bytes of Text; Length + 1 <= Capacity
    std::uint32_t Length;
    std::uint32_t ReadPos;  // next character to read
};

constexpr std::uint32_t SdifStringStep = 128;  // initial capacity and growth step

// Empty, zero-filled; null after printing the system's error text and reporting.
SdifString* SdifStringNew();
void SdifStringDelete(SdifString* string);
// 1 after appending; 0 when the buffer cannot grow (the string is unchanged).
int SdifStringAppendText(SdifString* string, const char* text);
// The character at the read position as a signed byte (0x80 to 0xFF read negative), then advances.
// Callers ask SdifStringAtEnd first; at or beyond the end it gives 0 and reads nothing.
int SdifStringReadChar(SdifString* string);
// Moves back one character: 1, or 0 at position 0.
int SdifStringUnreadChar(SdifString* string);
int SdifStringAtEnd(SdifString* string);

// A new zero-filled buffer of n bytes (and a terminating zero beyond) holding at most n characters
// of the text; null after reporting an allocation error.
char* SdifTextDuplicate(const char* text, std::uint32_t n);
void SdifTextRelease(char* text);

}  // namespace sdif
