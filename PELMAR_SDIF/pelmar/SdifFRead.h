// Reading an SDIF file below the object layer: the general header, frame headers, text matrices,
// rows, skips, and the ASCII-chunk frames (1NVT, 1TYP, 1IDS) before the data frames.
//
// Results are byte counts. The reader keeps the next frame's signature in LastSignature; 4 from
// SdifFReadChunkSignature is the end of the file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sdif {

struct SdifFile;
struct SdifString;

// 1, or 4 at the end of the file (LastSignature 0); the counter gets 4 for a signature read.
int SdifFReadChunkSignature(SdifFile* file, std::size_t* counter);
// 16, or 0 when the header is refused (not "SDIF", size below 8, another format version, or
// shorter than it claims).
std::size_t SdifFReadFileHeader(SdifFile* file);
// The frame header after its signature (already in LastSignature): 20.
std::size_t SdifFReadFrameHead(SdifFile* file);
// One text matrix with its padding, its text appended to the string.
std::size_t SdifFReadTextMatrix(SdifFile* file, SdifString* text);
// The data block of the current matrix; the text up to its first zero byte is appended.
std::size_t SdifFReadTextBlock(SdifFile* file, SdifString* text);
// The data block of the current matrix header (rows x columns x width, whatever its type),
// read in pieces as it arrives and followed by a zero byte; caller frees it with SdifFree.
// *read gets the bytes read. Null after reporting an allocation error.
char* SdifFReadMatrixBytes(SdifFile* file, std::uint64_t* read);
// The next row of the current matrix into the row buffer: the values read times their width.
std::size_t SdifFReadRow(SdifFile* file);

std::size_t SdifFSkipRow(SdifFile* file);
std::size_t SdifFSkipMatrixBlock(SdifFile* file);
// The matrices of the current frame; 0 for a failure (reported) and for a frame without matrices.
std::size_t SdifFSkipFrameBody(SdifFile* file);
// n, or 0 on failure. A named file seeks (never past its end); standard streams and pipes read
// and drop.
std::size_t SdifFSkipBytes(SdifFile* file, std::uint64_t n);
std::size_t SdifFDiscardBytes(SdifFile* file, std::uint64_t n);

// Whether n more bytes lie in the file after its position: known for a named file that can tell
// its position, unknown for standard streams and pipes.
enum class SdifRoom { Unknown, Enough, Short };
SdifRoom SdifFRoomFor(SdifFile* file, std::uint64_t n);

// The ASCII-chunk frames up to the first data frame, whose signature stays in LastSignature:
// the bytes consumed, signatures included.
std::size_t SdifFReadTextChunks(SdifFile* file);
// One ASCII-chunk frame whose signature has been read: 20 + the bytes of its body.
std::size_t SdifFReadNVTChunk(SdifFile* file);
std::size_t SdifFReadTypeChunk(SdifFile* file);
std::size_t SdifFReadStreamChunk(SdifFile* file);

}  // namespace sdif
