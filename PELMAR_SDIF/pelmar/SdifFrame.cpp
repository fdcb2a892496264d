/*
 * Creates and frees frame-header records and keeps the single current header of an open file. The
 * setters allocate that header on first use and afterwards overwrite it in place, so a pointer
 * returned earlier shows the later values. The getters read the same record and answer zero while
 * there is none. Resetting the seen signatures takes its size from the current matrix count, so
 * the header has to be set first.
 */
#include "PELMAR_SDIF/pelmar/SdifFrame.h"

#include <algorithm>

#include "PELMAR_SDIF/pelmar/SdifErrMess.h"
#include "PELMAR_SDIF/pelmar/SdifMemory.h"
#include "PELMAR_SDIF/pelmar/SdifSignatureTab.h"

namespace sdif {

namespace {

// No reader adds to the seen signatures, so a frame that claims millions of matrices needs no
// table that large.
constexpr std::uint32_t kSeenSlots = 1024;

}  // namespace

FrameHeader* SdifFrameHeaderNew(SdifSignature signature, std::uint32_t size, std::uint32_t matrixCount,
                                std::int32_t streamID, double time) {
    FrameHeader* header = SdifNew<FrameHeader>();
    if (header == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "FrameHeader allocation");
        return nullptr;
    }
    *header = {signature, size, matrixCount, streamID, time};
    return header;
}

FrameHeader* SdifFrameHeaderNewFor(SdifSignature signature) {
    return SdifFrameHeaderNew(signature, SdifFrameHeaderFixedSize(), 0, 0, 0.0);
}

void SdifFrameHeaderFree(FrameHeader* header) {
    if (header == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_FREE_NULL, "FrameHeader free");
        return;
    }
    SdifFree(header);
}

FrameHeader* SdifFileSetFrameSignature(SdifFile* file, SdifSignature signature) {
    if (file->CurrFrameHeader == nullptr) {
        file->CurrFrameHeader = SdifFrameHeaderNewFor(signature);
    } else {
        // Only the signature changes here; size, matrix count, stream ID and time keep the
        // previous frame's values until they are set.
        file->CurrFrameHeader->Signature = signature;
    }
    return file->CurrFrameHeader;
}

FrameHeader* SdifFileSetFrameHeader(SdifFile* file, SdifSignature signature, std::uint32_t size,
                                    std::uint32_t matrixCount, std::int32_t streamID, double time) {
    FrameHeader* header = SdifFileSetFrameSignature(file, signature);
    if (header != nullptr) *header = {signature, size, matrixCount, streamID, time};
    return header;
}

SdifSignature SdifFileFrameSignature(SdifFile* file) {
    return file->CurrFrameHeader ? file->CurrFrameHeader->Signature : 0;
}
std::uint32_t SdifFileMatrixCount(SdifFile* file) {
    return file->CurrFrameHeader ? file->CurrFrameHeader->NbMatrix : 0;
}
// Stream 0 and time 0.0 are also valid values, so a zero answer does not prove that a header is
// missing.
std::int32_t SdifFileStreamID(SdifFile* file) { return file->CurrFrameHeader ? file->CurrFrameHeader->NumID : 0; }
double SdifFileTime(SdifFile* file) { return file->CurrFrameHeader ? file->CurrFrameHeader->Time : 0.0; }

SdifSignature SdifFileMatrixSeen(SdifFile* file, SdifSignature signature) {
    return file->FrameMatrixSigs ? SignTabContains(file->FrameMatrixSigs, signature) : 0;
}

void SdifFileResetSeenMatrices(SdifFile* file) {
    if (file->FrameMatrixSigs == nullptr || file->CurrFrameHeader == nullptr) return;
    // A header with 3 matrices asks for 3 slots, one claiming 5000000 asks for 1024.
    SignTabReset(file->FrameMatrixSigs, std::min(file->CurrFrameHeader->NbMatrix, kSeenSlots));
}

}  // namespace sdif
