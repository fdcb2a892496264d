// One SDIF matrix of the object layer: signature, data type and its owned cell store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "PELMAR_SDIF/pelmar/SdifFormat.h"
#include "PELMAR_SDIF/pelmar/sdifexception.h"
#include "PELMAR_SDIF/pelmar/sdifmatrixdata.h"

namespace Pelmar {

class SelectionSet;

class SDIFMatrix {
public:
    // Signature 0, one row and one column holding 0.
    explicit SDIFMatrix(int dataType = sdif::eFloat4);
    SDIFMatrix(const std::string& signature, int rows, int columns, int dataType);
    SDIFMatrix(const SDIFMatrix& other);
    SDIFMatrix& operator=(const SDIFMatrix& other);
    ~SDIFMatrix() = default;

    // (Re)makes the cell store with every cell 0; SDIFMatrixDataError for a data type without
    // one, which leaves the matrix without a store.
    void Init(sdif::SdifSignature signature, int rows, int columns, int dataType);
    void Init(const std::string& signature, int rows, int columns, int dataType);
    // 0 without a store.
    int Resize(int rows, int columns);

    sdif::SdifSignature GetSignature() const { return mSignature; }
    std::string GetStringSignature() const;
    void SetSignature(sdif::SdifSignature signature) { mSignature = signature; }
    int GetDataType() const { return mDataType; }
    int RowCount() const { return mData ? mData->RowCount() : 0; }
    int ColumnCount() const { return mData ? mData->ColumnCount() : 0; }

    // The next matrix of the current frame. A set with members selects by membership, else the
    // file's selection decides. 0 for a matrix not selected (skipped), else the bytes read.
    int Read(sdif::SdifFile* file, const SelectionSet* signatures);
    int Write(sdif::SdifFile* file) const;
    int ComputeSize() const;
    void PrintData() const {
        if (mData) mData->PrintData();
    }

    template <class T>
    T Get(int row, int column) const;

    void Set(int row, int column, double value) { data().Set(row, column, value); }
    void Set(int row, int column, float value) { data().Set(row, column, value); }
    void Set(int row, int column, int value) { data().Set(row, column, value); }
    // Values of 2^31 and above stay positive.
    void Set(int row, int column, std::uint32_t value) { data().Set(row, column, static_cast<double>(value)); }

    template <class X>
    void GetRow(X* buffer, int row) const {
        data().GetRow(buffer, row);
    }
    template <class X>
    void GetCol(X* buffer, int column) const {
        data().GetCol(buffer, column);
    }
    template <class X>
    void SetRow(const X* buffer, int row) {
        data().SetRow(buffer, row);
    }
    template <class X>
    void SetCol(const X* buffer, int column) {
        data().SetCol(buffer, column);
    }

private:
    // Without a store (after a rejected Init) every element access is out of range.
    SDIFMatrixDataInterface& data() const;

    std::unique_ptr<SDIFMatrixDataInterface> mData;
    std::int32_t mSizeInFile = 0;
    sdif::SdifSignature mSignature = 0;
    std::int32_t mDataType = sdif::eFloat4;
    sdif::SdifFile* mFile = nullptr;  // of the last read, not owned
};

template <>
inline double SDIFMatrix::Get<double>(int row, int column) const {
    return data().GetAsDouble(row, column);
}
template <>
inline float SDIFMatrix::Get<float>(int row, int column) const {
    return data().GetAsFloat(row, column);
}
template <>
inline int SDIFMatrix::Get<int>(int row, int column) const {
    return data().GetAsInt(row, column);
}
template <>
inline unsigned char SDIFMatrix::Get<unsigned char>(int row, int column) const {
    return data().GetAsUChar(row, column);
}

}  // namespace Pelmar
