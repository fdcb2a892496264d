// The primitives under every SDIF reader and writer: counted binary values in the big-endian order of
// the file, signature words, the text tokenizers of the ASCII chunks (over a stream or an
// SdifString), signature text conversions and the data-type helpers.
//
// Result codes of the text readers: 4 end of file or of the text (error 4's number); 32 token too
// long (error 32's number); -1 a word ended at white space and the next character was not a stop
// character; 0 a NUL ended the reading; any other value is the character that ended it (a stream
// gives 0 to 255, an SdifString gives signed bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "PELMAR_SDIF/pelmar/SdifFormat.h"

namespace sdif {

struct SdifFile;
struct SdifString;

// Stop characters of the ASCII-chunk texts.
inline constexpr const char* SdifReservedChars = ",;{}:";
constexpr int SdifTextEndOfFile = 4;
constexpr int SdifTextTokenTooLong = 32;
constexpr int SdifTextWordEnded = -1;

// Binary values; counts are items, not bytes. A short transfer is reported as error 4 with the
// stream position, and the count actually transferred is returned.
std::size_t Sdiffread(SdifFile* file, void* buffer, std::size_t size, std::size_t count);
std::size_t Sdiffwrite(SdifFile* file, const void* buffer, std::size_t size, std::size_t count);
std::size_t SdifFReadBytes(SdifFile* file, void* buffer, std::size_t n);
std::size_t SdifFReadBlock(SdifFile* file, void* buffer, std::size_t size, std::size_t count);
// Read n values, then byte-reverse in place each value actually read.
std::size_t SdifFReadSwapped2(SdifFile* file, void* buffer, std::size_t n);
std::size_t SdifFReadSwapped4(SdifFile* file, void* buffer, std::size_t n);
std::size_t SdifFReadSwapped8(SdifFile* file, void* buffer, std::size_t n);
std::size_t SdifFWriteBytes(SdifFile* file, const void* buffer, std::size_t n);
std::size_t SdifFWriteBlock(SdifFile* file, const void* buffer, std::size_t size, std::size_t count);
// Write n values big-endian through a 4096-byte scratch; the caller's buffer is not changed.
// Stops at the first short piece.
std::size_t SdifFWriteSwapped2(SdifFile* file, const void* buffer, std::size_t n);
std::size_t SdifFWriteSwapped4(SdifFile* file, const void* buffer, std::size_t n);
std::size_t SdifFWriteSwapped8(SdifFile* file, const void* buffer, std::size_t n);

std::size_t SdifFWriteSignatureWord(SdifFile* file, std::uint32_t value);
// 1 and 4 added to the counter, or 4 at the end of the file with the value 0 (nothing reported).
int SdifFReadSignatureWord(SdifFile* file, std::uint32_t* value, std::size_t* counter);

// Text readers. N is the size of the caller's buffer: it ends with a zero after at most N - 1
// characters. S holds the stop characters. Counters count the characters consumed.
std::size_t SdiffReadSpace(std::FILE* stream);
std::size_t SdifStringSkipSpace(SdifString* string);
int SdifTextScanWordHere(std::FILE* stream, char* buffer, std::size_t N, std::size_t* counter, const char* S);
int SdifTextScanWord(std::FILE* stream, char* buffer, std::size_t N, std::size_t* counter, const char* S);
int SdifStringScanWordHere(SdifString* string, char* buffer, std::size_t N, const char* S);
int SdifStringScanWord(SdifString* string, char* buffer, std::size_t N, const char* S);
// Every character, white space included, up to a stop character.
int SdifTextScanUpTo(std::FILE* stream, char* buffer, std::size_t N, std::size_t* counter, const char* S);
int SdifStringScanUpTo(SdifString* string, char* buffer, std::size_t N, const char* S);
// Skip up to a stop character or a character that is neither white space nor printable.
int SdifTextSkipTo(std::FILE* stream, std::size_t* counter, const char* S);
int SdifStringSkipTo(SdifString* string, std::size_t* counter, const char* S);
// A signature token: at most four characters that are neither reserved nor white space.
int SdifTextScanSignature(std::FILE* stream, SdifSignature* signature, std::size_t* counter);
int SdifStringScanSignature(SdifString* string, SdifSignature* signature);

// The tokenizers above over either a text stream or an SdifString, for readers that take both
// forms of a chunk text. Count adds what the stream readers consume (the string readers count
// nothing).
struct SdifTextInput {
    std::FILE* Stream = nullptr;
    SdifString* String = nullptr;
    std::size_t Count = 0;

    std::size_t SkipSpace();
    int ScanSignature(SdifSignature* signature);
    int ScanWord(char* buffer, std::size_t N, const char* S);
    int ScanUpTo(char* buffer, std::size_t N, const char* S);
    int SkipTo(const char* S);
    bool AtEnd();
};

bool SdifReservedCharTest(int c);
// Replaces every tab and line feed by a blank, in place; returns the text.
char* SdifFlattenWhiteSpace(char* text);

// The first four characters (fewer when the text ends earlier, missing bytes 0).
SdifSignature SdifSignatureFromString(const char* text);
// The signature's characters up to its first zero byte, in one of eight buffers of the calling
// thread; valid until eight more calls on that thread.
const char* SdifSignatureAsText(SdifSignature signature);

std::uint32_t SdifDataTypeWidth(std::uint32_t code);
// True for the nine readable codes; the 64-bit integer codes also print that they are not handled.
bool SdifDataTypeHandled(std::uint32_t code);
// Zero bytes that bring n bytes to a multiple of 8.
std::uint32_t SdifPadBytes(std::uint64_t n);
std::uint32_t SdifFPadBytes(SdifFile* file, std::uint64_t n);

}  // namespace sdif
