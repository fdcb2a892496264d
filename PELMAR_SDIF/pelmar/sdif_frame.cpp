/*
 * Builds, searches, reads and writes single SDIF frames, and records where a frame lies and which
 * matrix signatures it holds. To write, a caller sets the header, adds matrices and calls Write,
 * which derives the frame size from the matrices. To read, Read goes either straight through the
 * file or through the entity's directory. A read starts just after the frame's own signature and
 * finishes by reading the signature of the next chunk, so the stream stands one signature ahead
 * between reads. The matrix count and the matrix list must agree once a read has finished.
 */
#include "PELMAR_SDIF/pelmar/sdif_frame.h"

#include <cstdio>

#include "PELMAR_SDIF/pelmar/SdifFRead.h"
#include "PELMAR_SDIF/pelmar/SdifFWrite.h"
#include "PELMAR_SDIF/pelmar/SdifHard_OS.h"
#include "PELMAR_SDIF/pelmar/SdifFrame.h"
#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "PELMAR_SDIF/pelmar/SdifSelect.h"
#include "PELMAR_SDIF/pelmar/sdifentity.h"

namespace Pelmar {

namespace {

constexpr const char* kSource = "pelmar/sdif_frame";

// The noreturn mark lets the lookups below end on this call without returning a reference.
[[noreturn]] void notAvailable(const std::string& message, int line) {
    throw SDIFMatrixNotAvailable(1, message.c_str(), nullptr, sdif::SDIF_ERR_NOT_FOUND, kSource, line);
}

}  // namespace

void SDIFFrame::Clear() {
    mTime = -1.0;
    mSignature = 0;
    mStreamID = 0;
    mNbMatrix = 0;
    mMatrices.clear();
}

// Unlike Clear, this also drops the byte count of the previous read.
void SDIFFrame::Empty() {
    Clear();
    mByteCount = 0;
}

void SDIFFrame::SetHeader(sdif::SdifSignature signature, int streamID, double time) {
    mSignature = signature;
    mStreamID = streamID;
    mTime = time;
}

void SDIFFrame::SetHeader(const std::string& signature, int streamID, double time) {
    SetHeader(sdif::SdifSignatureFromString(signature.c_str()), streamID, time);
}

unsigned int SDIFFrame::AddMatrix(const SDIFMatrix& matrix) {
    mMatrices.push_back(matrix);
    return ++mNbMatrix;
}

void SDIFFrame::Resize(unsigned int n) {
    mMatrices.resize(n, SDIFMatrix(sdif::eFloat4));
    mNbMatrix = n;
}

SDIFMatrix& SDIFFrame::GetMatrix(unsigned int index) {
    // The test is against the list, not the count field, because the list is what gets indexed.
    if (index >= mMatrices.size())
        notAvailable("GetMatrix(unsigned int):: Matrix index " + std::to_string(index) + " out of range! ", __LINE__);
    return mMatrices[index];
}

const SDIFMatrix& SDIFFrame::GetMatrix(unsigned int index) const {
    if (index >= mMatrices.size())
        notAvailable("GetMatrix(unsigned int) const:: Matrix index " + std::to_string(index) + " out of range! ",
                     __LINE__);
    return mMatrices[index];
}

// Linear search in list order, so with duplicate signatures the first matrix wins. The smaller of
// the count field and the list length bounds it, which keeps the index inside the list even when
// the two differ.
const SDIFMatrix* SDIFFrame::findMatrix(sdif::SdifSignature signature) const {
    const std::size_t n = std::min<std::size_t>(mNbMatrix, mMatrices.size());
    for (std::size_t i = 0; i < n; ++i)
        if (mMatrices[i].GetSignature() == signature) return &mMatrices[i];
    return nullptr;
}

SDIFMatrix& SDIFFrame::GetMatrixWithSig(sdif::SdifSignature signature) {
    // Casting const away is sound here: the method is not const, so the matrix belongs to a frame
    // the caller may change.
    if (const SDIFMatrix* m = findMatrix(signature)) return const_cast<SDIFMatrix&>(*m);
    notAvailable(std::string("GetMatrixWithSig(const SdifSignature sig) :: Matrix signature ") +
                     sdif::SdifSignatureAsText(signature) + " not contained in Frame !",
                 __LINE__);
}

const SDIFMatrix& SDIFFrame::GetMatrixWithSig(sdif::SdifSignature signature) const {
    if (const SDIFMatrix* m = findMatrix(signature)) return *m;
    notAvailable(std::string("GetMatrixWithSig(const SdifSignature sig) const:: Matrix signature ") +
                     sdif::SdifSignatureAsText(signature) + " not contained in Frame !",
                 __LINE__);
}

SDIFMatrix& SDIFFrame::GetMatrix(const std::string& signature) {
    if (const SDIFMatrix* m = findMatrix(sdif::SdifSignatureFromString(signature.c_str())))
        return const_cast<SDIFMatrix&>(*m);
    notAvailable("GetMatrix(const std::string) :: Matrix signature " + signature + " not contained in Frame !",
                 __LINE__);
}

const SDIFMatrix& SDIFFrame::GetMatrix(const std::string& signature) const {
    if (const SDIFMatrix* m = findMatrix(sdif::SdifSignatureFromString(signature.c_str()))) return *m;
    notAvailable("GetMatrix(const std::string) const:: Matrix signature " + signature + " not contained in Frame !",
                 __LINE__);
}

bool SDIFFrame::MatrixExists(sdif::SdifSignature signature) const { return findMatrix(signature) != nullptr; }

bool SDIFFrame::MatrixExists(const std::string& signature) const {
    return MatrixExists(sdif::SdifSignatureFromString(signature.c_str()));
}

// The size stored in the frame header: the fixed part plus each matrix. It leaves out the 8 bytes
// that Write adds in its check.
int SDIFFrame::ComputeSize() const {
    int size = static_cast<int>(sdif::SdifFrameHeaderFixedSize());
    for (const SDIFMatrix& m : mMatrices) size += m.ComputeSize();
    return size;
}

// The head is written from the file's current frame header, so that header has to be filled first.
int SDIFFrame::WriteHeader(sdif::SdifFile* file) const {
    sdif::SdifFileSetFrameHeader(file, mSignature, static_cast<std::uint32_t>(ComputeSize()), mNbMatrix, mStreamID,
                                 mTime);
    return static_cast<int>(sdif::SdifFWriteFrameHead(file));
}

int SDIFFrame::Write(sdif::SdifFile* file) const {
    const int size = ComputeSize();
    int written = WriteHeader(file);
    const std::size_t n = std::min<std::size_t>(mNbMatrix, mMatrices.size());
    for (std::size_t i = 0; i < n; ++i) written += mMatrices[i].Write(file);
    // The size field does not count the 8 bytes of signature and size in front of it. A computed
    // size of 100 must therefore give 108 bytes written. The test comes after the writing, so on a
    // mismatch the bytes are already out.
    if (written != size + 8) {
        throw SDIFFrameHeaderSizeError(1, "Error in SDIFFrame::Write -- FrameSize  does not match written size", file,
                                       sdif::SDIF_ERR_BAD_HEADER, nullptr, 0);
    }
    return written;
}

bool SDIFFrame::ReadHeader(sdif::SdifFile* file) {
    sdif::SdifFReadFrameHead(file);
    return sdif::SdifFileFrameSelected(file) != 0;
}

// The caller must have set mNbMatrix to the count in the header and left the stream at the first
// matrix. On return the count and the list cover the kept matrices only.
int SDIFFrame::ReadMatrices(sdif::SdifFile* file, const SelectionSet* signatures) {
    int total = 0;
    std::uint32_t kept = 0;
    const std::uint32_t count = mNbMatrix;
    // The frame's size bounds its matrices: a damaged matrix count would otherwise read the
    // frames that follow as matrices of this one. The size counts from the matrix count on.
    const std::int64_t start = file->BinaryStream ? sdif::SdifFTell(file->BinaryStream) : -1;
    const std::int64_t room = std::int64_t(file->CurrFrameHeader->Size) - std::int64_t(sdif::SdifFrameHeaderFixedSize());
    // The list grows one place at a time, so that a count read from a damaged file allocates
    // no more than the matrices that are really there.
    for (std::uint32_t i = 0; i < count; ++i) {
        if (kept >= mMatrices.size()) mMatrices.emplace_back(sdif::eFloat4);
        SDIFMatrix& place = mMatrices[kept];
        // A signature still 0 after the read marks a matrix that was not kept; its place is then
        // used again. With three matrices and the second rejected, the places used are 0, 1 and 1,
        // and kept ends at 2.
        place.SetSignature(0);
        total += place.Read(file, signatures);
        if (place.GetSignature() != 0) ++kept;
        const std::int64_t at = start < 0 ? -1 : sdif::SdifFTell(file->BinaryStream);
        // Tested after each matrix, so an overrun stops at the first matrix that crosses the
        // limit. If the room is 100 bytes, a position 104 bytes past the start throws. Without a
        // stream position the test is off.
        if (at >= 0 && at - start > room) {
            throw SDIFFrameHeaderSizeError(1, "Error in SDIFFrame::Read -- the matrices run past the frame size", file,
                                           sdif::SDIF_ERR_BAD_HEADER, kSource, __LINE__);
        }
    }
    mNbMatrix = kept;
    // Drops a last place that was filled for a rejected matrix, and places left from an earlier,
    // longer frame.
    mMatrices.resize(kept, SDIFMatrix(sdif::eFloat4));
    return total;
}

int SDIFFrame::ReadSequential(sdif::SdifFile* file, bool& atEnd) {
    Empty();
    std::size_t count = 0;
    if (!ReadHeader(file)) {
        // The body has to be passed even for a rejected frame, otherwise the next signature would
        // be read from the middle of it.
        sdif::SdifFSkipFrameBody(file);
        atEnd = sdif::SdifFReadChunkSignature(file, &count) == 4;
        return 0;
    }
    const sdif::FrameHeader* h = file->CurrFrameHeader;
    mTime = h->Time;
    mSignature = h->Signature;
    mStreamID = h->NumID;
    mNbMatrix = h->NbMatrix;
    mByteCount = ReadMatrices(file, nullptr);
    // The count goes into the signature call holding the matrix bytes, and what it holds
    // afterwards becomes the result.
    count = static_cast<std::size_t>(mByteCount);
    atEnd = sdif::SdifFReadChunkSignature(file, &count) == 4;
    mByteCount = static_cast<int>(count);
    return mByteCount;
}

int SDIFFrame::Read(SDIFEntity& entity) {
    mByteCount = 0;
    sdif::SdifFile* file = entity.GetFile();
    // Tested before anything is read: at the end there is no signature ahead for a header to
    // follow.
    if (entity.mAtEnd) {
        throw SDIFEof(1, "Error in SDIFFrame::Read -- Eof reached", file, sdif::SDIF_ERR_END_OF_FILE, nullptr, 0);
    }
    if (!entity.mDirEnabled) return ReadSequential(file, entity.mAtEnd);
    return entity.readThroughDirectory(*this);
}

// The header's size field is recorded as 0; the position and the other header fields are what the
// directory works with.
SDIFLocation::SDIFLocation(std::uint64_t position, int streamID, double time, sdif::SdifSignature signature,
                           unsigned int matrixCount)
    : mPosition(position), mHeader{signature, 0, matrixCount, streamID, time} {}

void SDIFLocation::SetMSignature(unsigned int index, sdif::SdifSignature signature) {
    if (index >= mHeader.NbMatrix) {
        std::fprintf(stderr, " SDIFLocation:: SetMSignature ind out of bounds %u\n", index);
        return;
    }
    if (index < 3) {
        mMatrixSignatures[index] = signature;
        return;
    }
    // The first three signatures have fixed places and the rest go to the vector. Index 5 becomes
    // place 2 there and grows the vector to 3 entries, with 0 in those skipped. Growing on demand
    // keeps a huge matrix count from allocating anything by itself.
    const std::size_t at = index - 3;
    if (mMoreSignatures.size() <= at) mMoreSignatures.resize(at + 1, 0);
    mMoreSignatures[at] = signature;
}

// An index past the count and a place that was not stored both give 0, so the result alone does
// not tell them apart.
sdif::SdifSignature SDIFLocation::GetMSignature(unsigned int index) const {
    if (index >= mHeader.NbMatrix) return 0;
    if (index < 3) return mMatrixSignatures[index];
    const std::size_t at = index - 3;
    return at < mMoreSignatures.size() ? mMoreSignatures[at] : 0;
}

bool SDIFLocation::MatrixExists(sdif::SdifSignature signature) const {
    const unsigned int n = mHeader.NbMatrix;
    // Bounded by the count too: with one matrix, the two unused places hold 0 and must not match a
    // search for 0.
    for (unsigned int i = 0; i < n && i < 3; ++i)
        if (mMatrixSignatures[i] == signature) return true;
    if (n <= 3) return false;
    for (sdif::SdifSignature s : mMoreSignatures)
        if (s == signature) return true;
    // Entries never stored read as 0.
    return signature == 0 && mMoreSignatures.size() < n - 3;
}

bool SDIFLocation::MatrixExists(const std::string& signature) const {
    return MatrixExists(sdif::SdifSignatureFromString(signature.c_str()));
}

}  // namespace Pelmar
