// Writing an SDIF file below the object layer: the general header, frame and matrix headers,
// matrix data, padding, and the ASCII-chunk frames. Results are the bytes written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PELMAR_SDIF/pelmar/SdifFormat.h"

namespace sdif {

struct SdifFile;

std::size_t SdifFWriteFileHeader(SdifFile* file);
std::size_t SdifFWriteChunkHead(SdifFile* file, SdifSignature signature, std::uint32_t size);
// The current frame header, in file order: 24.
std::size_t SdifFWriteFrameHead(SdifFile* file);
// The current matrix header: 16.
std::size_t SdifFWriteMatrixHead(SdifFile* file);
// Rows x columns values of the current matrix's type from the buffer, big-endian.
std::size_t SdifFWriteMatrixBlock(SdifFile* file, const void* buffer);
// A one-column text matrix of rows bytes (the text and its zero byte), with its padding.
std::size_t SdifFWriteTextMatrix(SdifFile* file, SdifSignature signature, std::uint32_t rows, const char* text);
// n zero bytes, n at most 1024.
std::size_t SdifFWriteZeros(SdifFile* file, std::size_t n);

// The ASCII-chunk frames that have content: 1NVT frames when a table holds a pair (one per table),
// 1TYP when a type has own columns or components, 1IDS when stream IDs exist.
std::size_t SdifFWriteTextChunks(SdifFile* file);
std::size_t SdifFWriteNVTChunks(SdifFile* file);
std::size_t SdifFWriteNVTChunk(SdifFile* file);
std::size_t SdifFWriteTypeChunk(SdifFile* file);
std::size_t SdifFWriteStreamChunk(SdifFile* file);
// A frame holding one text matrix of the text and its zero byte.
std::size_t SdifFWriteChunkFrame(SdifFile* file, SdifSignature frameSignature, std::int32_t streamID, double time,
                                 SdifSignature matrixSignature, const char* text);

}  // namespace sdif
