/*
 * Gives the SDIF core its host services on top of the standard library: reversing values between
 * host and file byte order, opening streams by numeric code, seeking and telling with 64-bit
 * positions, and comparing texts. The reversing functions for widths 2, 4 and 8 are thin wrappers
 * over two templates. The one global written is the byte-order code, which the start-up call sets
 * again to the value it already starts with.
 */
#include "PELMAR_SDIF/pelmar/SdifHard_OS.h"

#include <algorithm>
#include <cstring>

#include "PELMAR_SDIF/pelmar/SdifGlobals.h"

namespace sdif {

// std::fseek and std::ftell take a long: 64 bits here, so files beyond 2 GiB need nothing else.
static_assert(sizeof(long) == 8, "stream positions must be 64-bit");

namespace {

// Works byte by byte, so the values need no alignment. With W = 4 the bytes 01 02 03 04 become 04
// 03 02 01.
template <std::size_t W>
void reverse_in_place(void* values, std::size_t n) {
    auto* bytes = static_cast<unsigned char*>(values);
    for (std::size_t i = 0; i < n; ++i, bytes += W) std::reverse(bytes, bytes + W);
}

// Source and destination must not overlap, as std::reverse_copy requires.
template <std::size_t W>
void reverse_copy(const void* source, void* destination, std::size_t n) {
    const auto* from = static_cast<const unsigned char*>(source);
    auto* to = static_cast<unsigned char*>(destination);
    for (std::size_t i = 0; i < n; ++i, from += W, to += W) std::reverse_copy(from, from + W, to);
}

}  // namespace

void SdifByteOrderInit() { SdifHostByteOrder = SdifLittleEndian; }

void SdifByteReverse2(void* values, std::size_t n) { reverse_in_place<2>(values, n); }
void SdifByteReverse4(void* values, std::size_t n) { reverse_in_place<4>(values, n); }
void SdifByteReverse8(void* values, std::size_t n) { reverse_in_place<8>(values, n); }
void SdifByteReverse2Copy(const void* source, void* destination, std::size_t n) {
    reverse_copy<2>(source, destination, n);
}
void SdifByteReverse4Copy(const void* source, void* destination, std::size_t n) {
    reverse_copy<4>(source, destination, n);
}
void SdifByteReverse8Copy(const void* source, void* destination, std::size_t n) {
    reverse_copy<8>(source, destination, n);
}

void SdifStdStreamsBinary() {}

std::FILE* SdifStreamOpen(const char* name, int code) {
    // Codes 1 to 3 need a name, so a null one is refused before fopen sees it; the standard
    // streams ignore the name.
    if (name == nullptr && code >= eStreamWrite && code <= eStreamReadWrite) return nullptr;
    switch (code) {
        case eStreamWrite: return std::fopen(name, "wb");
        case eStreamRead: return std::fopen(name, "rb");
        case eStreamReadWrite: return std::fopen(name, "r+b");
        case eStreamStdIn: return stdin;
        case eStreamStdOut: return stdout;
        case eStreamStdErr: return stderr;
        default: return nullptr;
    }
}

int SdifStreamClose(std::FILE* stream) { return stream != nullptr ? std::fclose(stream) : 0; }

bool SdifIsStdStream(const std::FILE* stream) { return stream == stdin || stream == stdout || stream == stderr; }

std::int64_t SdifFTell(std::FILE* stream) { return std::ftell(stream); }

int SdifFSeek(std::FILE* stream, std::int64_t offset, int origin) { return std::fseek(stream, offset, origin); }

int SdifTextCompare(const char* a, const char* b) {
    const int c = std::strcmp(a, b);  // compares as unsigned char
    // strcmp promises only the sign of its result, so it is brought to -1, 0 or 1 here.
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int SdifTextEqual(const char* a, const char* b) { return std::strcmp(a, b) == 0 ? 1 : 0; }

}  // namespace sdif
