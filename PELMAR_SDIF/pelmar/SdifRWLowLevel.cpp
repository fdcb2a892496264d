// Binary values, signature words, signature texts and data types. The text tokenizers are in
// SdifRWLowLevelText.cpp.
#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"

#include <algorithm>
#include <cstring>

#include "PELMAR_SDIF/pelmar/SdifErrMess.h"
#include "PELMAR_SDIF/pelmar/SdifFileStruct.h"
#include "PELMAR_SDIF/pelmar/SdifGlobals.h"
#include "PELMAR_SDIF/pelmar/SdifHard_OS.h"

namespace sdif {

namespace {

// Stack space for one piece of reversed output: 2048, 1024 or 512 values of width 2, 4 or 8.
constexpr std::size_t kScratchBytes = 4096;

// Decides for both directions whether values are reversed between memory and file; reading and
// writing must agree on it.
bool host_reverses() { return SdifHostByteOrder == 2 || SdifHostByteOrder == 4; }

// A null file and a file without a binary stream are treated alike: transfers then move nothing.
std::FILE* stream_of(SdifFile* file) { return file != nullptr ? file->BinaryStream : nullptr; }

void report_short_transfer(SdifFile* file, const char* what) {
    std::FILE* stream = stream_of(file);
    const std::int64_t told = stream != nullptr ? SdifFTell(stream) : 0;
    char text[64];
    // The message gives the stream position after the transfer; a missing stream or a failed
    // position query shows as 0.
    std::snprintf(text, sizeof text, "%s %ld", what, static_cast<long>(told > 0 ? told : 0));
    SDIF_REPORT(file, SDIF_ERR_END_OF_FILE, text);
}

using ReverseCopy = void (*)(const void*, void*, std::size_t);
using ReverseInPlace = void (*)(void*, std::size_t);

std::size_t read_swapped(SdifFile* file, void* buffer, std::size_t width, std::size_t n, ReverseInPlace reverse) {
    const std::size_t done = Sdiffread(file, buffer, width, n);
    // Only the values that arrived are reversed; after a short read the rest of the buffer is not
    // touched.
    if (host_reverses()) reverse(buffer, done);
    return done;
}

// The caller's buffer is const, so values are reversed into a scratch copy and written piece by
// piece. 1500 values of width 4 go out as 1024 and then 476. The result counts values, not bytes.
std::size_t write_swapped(SdifFile* file, const void* buffer, std::size_t width, std::size_t n,
                          ReverseCopy reverse) {
    // Without reversal the buffer is written as it stands, in one call.
    if (!host_reverses()) return Sdiffwrite(file, buffer, width, n);
    unsigned char scratch[kScratchBytes];
    const std::size_t perPiece = kScratchBytes / width;
    const auto* values = static_cast<const unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < n) {
        const std::size_t piece = std::min(perPiece, n - done);
        reverse(values + done * width, scratch, piece);
        const std::size_t written = Sdiffwrite(file, scratch, width, piece);
        done += written;
        if (written < piece) break;  // a gap would shift every later value
    }
    return done;
}

}  // namespace

// Returns the number of complete items, as fread does. Anything less than requested is reported
// here, so callers use the result to decide whether to continue, not to report again.
std::size_t Sdiffread(SdifFile* file, void* buffer, std::size_t size, std::size_t count) {
    std::FILE* stream = stream_of(file);
    const std::size_t done = stream != nullptr ? std::fread(buffer, size, count, stream) : 0;
    if (done < count) report_short_transfer(file, "Sdiffread");
    return done;
}

std::size_t Sdiffwrite(SdifFile* file, const void* buffer, std::size_t size, std::size_t count) {
    std::FILE* stream = stream_of(file);
    // Counts what the stream accepted; buffered output may still fail when it is flushed later.
    const std::size_t done = stream != nullptr ? std::fwrite(buffer, size, count, stream) : 0;
    if (done < count) report_short_transfer(file, "Sdiffwrite");
    return done;
}

// An item size of 1 makes the result a byte count, so a partial read is known exactly.
std::size_t SdifFReadBytes(SdifFile* file, void* buffer, std::size_t n) { return Sdiffread(file, buffer, 1, n); }

std::size_t SdifFReadBlock(SdifFile* file, void* buffer, std::size_t size, std::size_t count) {
    return Sdiffread(file, buffer, size, count);
}

// In this family n and the result count values, so the buffer must hold n times the width in
// bytes.
std::size_t SdifFReadSwapped2(SdifFile* file, void* buffer, std::size_t n) {
    return read_swapped(file, buffer, 2, n, SdifByteReverse2);
}
std::size_t SdifFReadSwapped4(SdifFile* file, void* buffer, std::size_t n) {
    return read_swapped(file, buffer, 4, n, SdifByteReverse4);
}
std::size_t SdifFReadSwapped8(SdifFile* file, void* buffer, std::size_t n) {
    return read_swapped(file, buffer, 8, n, SdifByteReverse8);
}

std::size_t SdifFWriteBytes(SdifFile* file, const void* buffer, std::size_t n) {
    return Sdiffwrite(file, buffer, 1, n);
}

std::size_t SdifFWriteBlock(SdifFile* file, const void* buffer, std::size_t size, std::size_t count) {
    return Sdiffwrite(file, buffer, size, count);
}

std::size_t SdifFWriteSwapped2(SdifFile* file, const void* buffer, std::size_t n) {
    return write_swapped(file, buffer, 2, n, SdifByteReverse2Copy);
}
std::size_t SdifFWriteSwapped4(SdifFile* file, const void* buffer, std::size_t n) {
    return write_swapped(file, buffer, 4, n, SdifByteReverse4Copy);
}
std::size_t SdifFWriteSwapped8(SdifFile* file, const void* buffer, std::size_t n) {
    return write_swapped(file, buffer, 8, n, SdifByteReverse8Copy);
}

// Returns 1 when the word was written and 0 otherwise. The value is a local copy, and the reversal
// works on scratch space.
std::size_t SdifFWriteSignatureWord(SdifFile* file, std::uint32_t value) {
    return SdifFWriteSwapped4(file, &value, 1);
}

// Reads the stream directly instead of through Sdiffread, so running out of input is returned as a
// code and not reported. The counter moves by 4 only on success; on failure the value is set to 0.
int SdifFReadSignatureWord(SdifFile* file, std::uint32_t* value, std::size_t* counter) {
    std::FILE* stream = stream_of(file);
    if (stream == nullptr || std::fread(value, 4, 1, stream) != 1 || std::feof(stream)) {
        *value = 0;
        return SdifTextEndOfFile;
    }
    if (host_reverses()) SdifByteReverse4(value, 1);
    *counter += 4;
    return 1;
}

// Packs up to four characters, the first into the highest byte: "1MTD" becomes 0x314D5444. A
// shorter text leaves the low bytes zero, so "AB" gives 0x41420000, and null gives 0.
SdifSignature SdifSignatureFromString(const char* text) {
    SdifSignature signature = 0;
    for (int i = 0; i < 4 && text != nullptr && text[i] != '\0'; ++i) {
        // Going through unsigned char keeps a negative char from being sign-extended over the
        // other bytes.
        signature |= SdifSignature(static_cast<unsigned char>(text[i])) << (24 - 8 * i);
    }
    return signature;
}

// The result points into a rotating set of buffers, so it stays valid until the eighth further
// call on the same thread. Copy it to keep it longer.
const char* SdifSignatureAsText(SdifSignature signature) {
    // Eight per thread, so that one thread's texts are never overwritten by another's.
    thread_local char buffers[8][5];
    thread_local unsigned next = 0;
    char* text = buffers[next];
    next = (next + 1) % 8;
    // Takes the highest byte first, the reverse of the packing above. A zero byte inside the
    // signature ends the text early for C string functions.
    for (int i = 0; i < 4; ++i) text[i] = static_cast<char>((signature >> (24 - 8 * i)) & 0xFF);
    text[4] = '\0';
    return text;
}

// The low byte of a type code is the width of one element, so 0x0108 gives 8.
std::uint32_t SdifDataTypeWidth(std::uint32_t code) { return code & 0xFF; }

bool SdifDataTypeHandled(std::uint32_t code) {
    switch (code) {
        case eFloat4:
        case eFloat8:
        case eInt1:
        case eInt2:
        case eInt4:
        case eUInt1:
        case eUInt2:
        case eUInt4:
        case eText: return true;
        // These two are recognised but refused, with a note when an error stream is set; unknown
        // codes are refused silently.
        case eInt8:
        case eUInt8:
            if (SdifErrorStream != nullptr) {
                std::fprintf(SdifErrorStream, "*Sdif* %s\n", "standard datatypes Int8, UInt8 not yet handled");
            }
            return false;
        default: return false;
    }
}

// The outer remainder turns 8 into 0 for sizes already aligned: 16 gives 0, 13 gives 3.
std::uint32_t SdifPadBytes(std::uint64_t n) { return static_cast<std::uint32_t>((8 - n % 8) % 8); }

// The file plays no part in the result; padding depends on the byte count alone.
std::uint32_t SdifFPadBytes(SdifFile*, std::uint64_t n) { return SdifPadBytes(n); }

}  // namespace sdif
