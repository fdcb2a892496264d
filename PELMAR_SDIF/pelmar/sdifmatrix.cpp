/*
 * Holds one matrix in memory and moves it between memory and an SDIF file. The cells live in a
 * typed store behind a common interface, and Init chooses that store from the data type. Read
 * takes the header, applies the selection, and only then shapes the store through Init and fills
 * it; Write sends the header and then the cells. Read expects the file to stand at a matrix
 * header.
 */
#include "PELMAR_SDIF/pelmar/sdifmatrix.h"

#include "PELMAR_SDIF/pelmar/SdifFRead.h"
#include "PELMAR_SDIF/pelmar/SdifFWrite.h"
#include "PELMAR_SDIF/pelmar/SdifMatrix.h"
#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "PELMAR_SDIF/pelmar/SdifSelect.h"
#include "PELMAR_SDIF/pelmar/sdifselectionset.h"

namespace Pelmar {

namespace {

// The caller owns the result; null means the type has no store. eInt1 and eText share the char
// store, so only the matrix's mDataType tells them apart.
SDIFMatrixDataInterface* new_data(int dataType, int rows, int columns) {
    switch (dataType) {
        case sdif::eFloat4: return new SDIFMatrixData<float>(rows, columns);
        case sdif::eFloat8: return new SDIFMatrixData<double>(rows, columns);
        case sdif::eInt1:
        case sdif::eText: return new SDIFMatrixData<char>(rows, columns);
        case sdif::eInt2: return new SDIFMatrixData<short>(rows, columns);
        case sdif::eInt4: return new SDIFMatrixData<int>(rows, columns);
        case sdif::eUInt1: return new SDIFMatrixData<unsigned char>(rows, columns);
        case sdif::eUInt2: return new SDIFMatrixData<unsigned short>(rows, columns);
        case sdif::eUInt4: return new SDIFMatrixData<unsigned int>(rows, columns);
        default: return nullptr;
    }
}

}  // namespace

SDIFMatrix::SDIFMatrix(int dataType) { Init(sdif::SdifSignature(0), 1, 1, dataType); }

SDIFMatrix::SDIFMatrix(const std::string& signature, int rows, int columns, int dataType) {
    Init(signature, rows, columns, dataType);
}

// The cells are cloned, so the copies change independently, but both point to the same file.
SDIFMatrix::SDIFMatrix(const SDIFMatrix& other)
    : mData(other.mData ? other.mData->CloneData() : nullptr),
      mSizeInFile(other.mSizeInFile),
      mSignature(other.mSignature),
      mDataType(other.mDataType),
      mFile(other.mFile) {}

SDIFMatrix& SDIFMatrix::operator=(const SDIFMatrix& other) {
    if (this == &other) return *this;
    // Cloned before anything is replaced, so a throwing clone leaves this matrix as it was.
    std::unique_ptr<SDIFMatrixDataInterface> copy(other.mData ? other.mData->CloneData() : nullptr);
    mData = std::move(copy);
    mSizeInFile = other.mSizeInFile;
    mSignature = other.mSignature;
    mDataType = other.mDataType;
    mFile = other.mFile;
    return *this;
}

// Keeps the store when the type stays the same: a float matrix going from 4 x 3 to 2 x 3 is
// resized and zeroed, so no earlier values show through. Another type gets a new store.
void SDIFMatrix::Init(sdif::SdifSignature signature, int rows, int columns, int dataType) {
    if (mData && dataType == mDataType) {
        mData->Resize(rows, columns);
        mData->ZeroData();
        mSizeInFile = 0;
        mSignature = signature;
        return;
    }
    mData.reset();
    mSizeInFile = 0;
    mData.reset(new_data(dataType, rows, columns));
    // By now the old cells are gone, while mDataType and mSignature still hold their former
    // values. The next Init finds no store and allocates one, whatever its type.
    if (!mData) {
        throw SDIFMatrixDataError(1, "Error in  SDIFMatrix::Init!!! unimplemented matrix type used !!!", nullptr,
                                  sdif::SDIF_ERR_DATA_TYPE_UNSUPPORTED, nullptr, 0);
    }
    mDataType = dataType;
    mSignature = signature;
}

void SDIFMatrix::Init(const std::string& signature, int rows, int columns, int dataType) {
    Init(sdif::SdifSignatureFromString(signature.c_str()), rows, columns, dataType);
}

int SDIFMatrix::Resize(int rows, int columns) {
    if (!mData) return 0;
    mData->Resize(rows, columns);
    return 1;
}

std::string SDIFMatrix::GetStringSignature() const { return sdif::SdifSignatureAsText(mSignature); }

SDIFMatrixDataInterface& SDIFMatrix::data() const {
    if (mData) return *mData;
    // A 0 x 0 store that refuses every access; nothing is ever written into it.
    static thread_local SDIFMatrixData<float> none(0, 0);
    return none;
}

// Returns the bytes of header and cells, or 0 for a matrix the selection leaves out. A caller must
// not take 0 for the end of the file, which throws instead.
int SDIFMatrix::Read(sdif::SdifFile* file, const SelectionSet* signatures) {
    mFile = file;
    const std::size_t head = sdif::SdifFReadMatrixHead(file);
    if (head == 0) {
        // The frame promised more matrices than the file holds.
        throw SDIFEof(1, "Error in SDIFMatrix::Read -- Eof reached inside a frame", file, sdif::SDIF_ERR_END_OF_FILE,
                      nullptr, 0);
    }
    // Reset before the selection test, so a skipped matrix reports size 0. Its former cells and
    // signature stay in place.
    mSizeInFile = 0;
    const sdif::MatrixHeader* h = file->CurrMatrixHeader;
    // An own set in force selects by membership (without members: nothing).
    const bool selected = signatures && signatures->InForce() ? signatures->Has(h->Signature)
                                                              : sdif::SdifFileMatrixSelected(file);
    if (!selected) {
        // The cells must still be passed over, or the next header read would start inside them.
        sdif::SdifFSkipMatrixBlock(file);
        return 0;
    }
    // The shape comes from the selection's counts, not straight from the header, and DataWidth
    // serves as the type code. An unsupported type throws here, before any cell is read.
    Init(h->Signature, static_cast<int>(sdif::SdifSelectionRowCount(file)),
         static_cast<int>(sdif::SdifSelectionColumnCount(file)), static_cast<int>(h->DataWidth));
    const int body = mData->ReadData(file);
    // Added up after Init, which clears mSizeInFile. A header of 16 bytes and a body of 24 give
    // 40.
    mSizeInFile = static_cast<int>(head) + body;
    return mSizeInFile;
}

int SDIFMatrix::Write(sdif::SdifFile* file) const {
    const auto rows = static_cast<std::uint32_t>(RowCount());
    const auto columns = static_cast<std::uint32_t>(ColumnCount());
    // Fills the file's current matrix header, which the next call writes out, so the order of the
    // two matters.
    sdif::SdifFileSetMatrixHeader(file, mSignature, static_cast<std::uint32_t>(mDataType), rows, columns);
    int written = static_cast<int>(sdif::SdifFWriteMatrixHead(file));
    // Without a store only the header is written.
    if (mData) written += mData->WriteData(file);
    return written;
}

// Works from the present type and shape, so it also fits a matrix that was never read, unlike
// mSizeInFile, which Read sets.
int SDIFMatrix::ComputeSize() const {
    return static_cast<int>(sdif::SdifMatrixSizeInFile(static_cast<std::uint32_t>(mDataType),
                                                       static_cast<std::uint32_t>(RowCount()),
                                                       static_cast<std::uint32_t>(ColumnCount())));
}

}  // namespace Pelmar
