// One SDIF frame of the object layer (header and matrices), and the record that the frame
// directory keeps for each frame it has seen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PELMAR_SDIF/pelmar/SdifFileStruct.h"
#include "PELMAR_SDIF/pelmar/SdifFormat.h"
#include "PELMAR_SDIF/pelmar/sdifexception.h"
#include "PELMAR_SDIF/pelmar/sdifmatrix.h"
#include "PELMAR_SDIF/pelmar/sdifselectionset.h"

namespace Pelmar {

class SDIFEntity;

class SDIFFrame {
public:
    SDIFFrame() { Clear(); }

    // Time -1, signature, stream and count 0, no matrices (the list keeps its storage).
    void Clear();
    void SetHeader(sdif::SdifSignature signature, int streamID, double time);
    void SetHeader(const std::string& signature, int streamID, double time);
    void SetSignature(sdif::SdifSignature signature) { mSignature = signature; }
    void SetStreamID(int streamID) { mStreamID = streamID; }
    void SetTime(double time) { mTime = time; }
    sdif::SdifSignature GetSignature() const { return mSignature; }
    int GetStreamID() const { return mStreamID; }
    double GetTime() const { return mTime; }
    unsigned int GetNbMatrix() const { return mNbMatrix; }

    // Appends a copy; returns the new count.
    unsigned int AddMatrix(const SDIFMatrix& matrix);
    // Cuts the list or lengthens it with default matrices.
    void Resize(unsigned int n);

    // SDIFMatrixNotAvailable when there is no such matrix. References stay valid until the
    // list changes.
    SDIFMatrix& GetMatrix(unsigned int index);
    const SDIFMatrix& GetMatrix(unsigned int index) const;
    SDIFMatrix& GetMatrixWithSig(sdif::SdifSignature signature);
    const SDIFMatrix& GetMatrixWithSig(sdif::SdifSignature signature) const;
    SDIFMatrix& GetMatrix(const std::string& signature);
    const SDIFMatrix& GetMatrix(const std::string& signature) const;
    bool MatrixExists(sdif::SdifSignature signature) const;
    bool MatrixExists(const std::string& signature) const;

    // The entity's next frame, sequentially or through its frame directory: the bytes read,
    // 0 for a frame passed over.
    int Read(SDIFEntity& entity);
    // Returns the bytes written; SDIFFrameHeaderSizeError when they differ from the size + 8.
    int Write(sdif::SdifFile* file) const;
    int ComputeSize() const;

    // Steps of reading and writing.
    int ReadSequential(sdif::SdifFile* file, bool& atEnd);
    // Reads the header after its signature; false when the file's selection rejects the frame.
    bool ReadHeader(sdif::SdifFile* file);
    // The matrices of the current frame header; the kept ones fill the list in file order.
    int ReadMatrices(sdif::SdifFile* file, const SelectionSet* signatures);
    int WriteHeader(sdif::SdifFile* file) const;

private:
    friend class SDIFEntity;
    void Empty();
    const SDIFMatrix* findMatrix(sdif::SdifSignature signature) const;

    std::vector<SDIFMatrix> mMatrices;
    std::int32_t mByteCount = 0;
    double mTime = -1.0;
    sdif::SdifSignature mSignature = 0;
    std::int32_t mStreamID = 0;
    std::uint32_t mNbMatrix = 0;
};

// Where a frame lies in its file and what it holds.
class SDIFLocation {
public:
    SDIFLocation(std::uint64_t position, int streamID, double time, sdif::SdifSignature signature,
                 unsigned int matrixCount);

    // Index below the matrix count; otherwise a line on standard error and no change.
    void SetMSignature(unsigned int index, sdif::SdifSignature signature);
    bool MatrixExists(sdif::SdifSignature signature) const;
    bool MatrixExists(const std::string& signature) const;

    std::uint64_t GetPosition() const { return mPosition; }
    const sdif::FrameHeader& GetHeader() const { return mHeader; }
    sdif::SdifSignature GetSignature() const { return mHeader.Signature; }
    int GetStreamID() const { return mHeader.NumID; }
    double GetTime() const { return mHeader.Time; }
    unsigned int GetNbMatrix() const { return mHeader.NbMatrix; }
    // The recorded signature of a matrix, 0 when none was stored.
    sdif::SdifSignature GetMSignature(unsigned int index) const;
    // Slots that can hold a stored signature; every index beyond them reads as 0.
    unsigned int SignatureSlots() const { return 3 + static_cast<unsigned int>(mMoreSignatures.size()); }

private:
    std::uint64_t mPosition;
    sdif::FrameHeader mHeader;
    sdif::SdifSignature mMatrixSignatures[3] = {0, 0, 0};
    // Matrices 3 onward; grown as signatures are stored, missing entries read as 0.
    std::vector<sdif::SdifSignature> mMoreSignatures;
};

}  // namespace Pelmar
