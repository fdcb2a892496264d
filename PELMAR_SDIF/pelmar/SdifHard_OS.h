// Host services of the SDIF core: byte order, byte reversal, opening streams by code, 64-bit stream
// positions and text comparison. Standard C++ only; this Linux host needs no binary mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace sdif {

enum SdifStreamCodeET : int {
    eStreamWrite = 1,      // named file, binary writing, created or truncated
    eStreamRead = 2,       // named file, binary reading
    eStreamReadWrite = 3,  // existing named file, binary reading and writing
    eStreamStdIn = 4,
    eStreamStdOut = 5,
    eStreamStdErr = 6,
};

// Sets SdifHostByteOrder to little-endian (2).
void SdifByteOrderInit();

// Reverse the bytes of each of n values in place.
void SdifByteReverse2(void* values, std::size_t n);
void SdifByteReverse4(void* values, std::size_t n);
void SdifByteReverse8(void* values, std::size_t n);
// Write the n byte-reversed values of source to destination; the source is not changed.
void SdifByteReverse2Copy(const void* source, void* destination, std::size_t n);
void SdifByteReverse4Copy(const void* source, void* destination, std::size_t n);
void SdifByteReverse8Copy(const void* source, void* destination, std::size_t n);

// Binary mode of the standard streams: nothing to do on this host.
void SdifStdStreamsBinary();

// Null for an unknown code or a file that cannot be opened.
std::FILE* SdifStreamOpen(const char* name, int code);
// 0, or EOF when flushing or closing failed.
int SdifStreamClose(std::FILE* stream);
bool SdifIsStdStream(const std::FILE* stream);

// 64-bit positions. A stream that cannot tell its position (a pipe) gives -1 with errno ESPIPE;
// a seek that fails there leaves errno == ESPIPE so that callers can read and drop bytes instead.
std::int64_t SdifFTell(std::FILE* stream);
int SdifFSeek(std::FILE* stream, std::int64_t offset, int origin);

// Byte by byte as unsigned values: -1, 0 or 1.
int SdifTextCompare(const char* a, const char* b);
// 1 when both texts are equal, else 0.
int SdifTextEqual(const char* a, const char* b);

}  // namespace sdif
