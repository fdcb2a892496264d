// Frame-header records and the file's current frame: its header, its frame type and the matrix
// signatures seen in it.
#pragma once

#include <cstdint>

#include "PELMAR_SDIF/pelmar/SdifFileStruct.h"
#include "PELMAR_SDIF/pelmar/SdifFormat.h"

namespace sdif {

// Null after reporting an allocation error.
FrameHeader* SdifFrameHeaderNew(SdifSignature signature, std::uint32_t size, std::uint32_t matrixCount,
                                std::int32_t streamID, double time);
// Size 16, no matrix, stream 0, time 0.
FrameHeader* SdifFrameHeaderNewFor(SdifSignature signature);
void SdifFrameHeaderFree(FrameHeader* header);
// The bytes of a frame header that its Size counts: time, stream ID and matrix count.
constexpr std::uint32_t SdifFrameHeaderFixedSize() { return SdifFrameHeaderSizeAfterSize; }

FrameHeader* SdifFileSetFrameSignature(SdifFile* file, SdifSignature signature);
FrameHeader* SdifFileSetFrameHeader(SdifFile* file, SdifSignature signature, std::uint32_t size,
                                    std::uint32_t matrixCount, std::int32_t streamID, double time);
SdifSignature SdifFileFrameSignature(SdifFile* file);
std::uint32_t SdifFileMatrixCount(SdifFile* file);
std::int32_t SdifFileStreamID(SdifFile* file);
double SdifFileTime(SdifFile* file);

// The signature when the current frame has seen it, else 0.
SdifSignature SdifFileMatrixSeen(SdifFile* file, SdifSignature signature);
void SdifFileResetSeenMatrices(SdifFile* file);

}  // namespace sdif
