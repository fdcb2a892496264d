// The cell store of one SDIF matrix: cells kept in the element type that the file declares, read
// and written in any of eight element types. Row-major; indexes are 0-based.
#pragma once

#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <type_traits>
#include <vector>

#include "PELMAR_SDIF/pelmar/SdifFileStruct.h"
#include "PELMAR_SDIF/pelmar/sdifexception.h"

namespace Pelmar {

// Row and column transfers for one buffer element type: buffer first, index second.
#define PELMAR_SDIF_TRANSFERS(X)                             \
    virtual void GetRow(X* buffer, int row) const = 0;       \
    virtual void GetCol(X* buffer, int column) const = 0;    \
    virtual void SetRow(const X* buffer, int row) = 0;       \
    virtual void SetCol(const X* buffer, int column) = 0;

// Lets a matrix hold cells of a type known only at run time. Virtual functions cannot be
// templates, so each caller type has its own overload, and the implementation funnels them into a
// few private templates. Positions outside the matrix throw SDIFArrayPosition.
class SDIFMatrixDataInterface {
public:
    // Virtual because SDIFMatrix deletes its store through a pointer to this interface.
    virtual ~SDIFMatrixDataInterface() {}

    // The result type is part of these names, since overloads cannot differ in their return type
    // alone.
    virtual double GetAsDouble(int row, int column) const = 0;
    virtual float GetAsFloat(int row, int column) const = 0;
    virtual int GetAsInt(int row, int column) const = 0;
    virtual unsigned char GetAsUChar(int row, int column) const = 0;

    // The caller provides the buffer: ColumnCount() elements for a row, RowCount() for a column.
    // No length is passed, so none can be checked.
    PELMAR_SDIF_TRANSFERS(unsigned char)
    PELMAR_SDIF_TRANSFERS(unsigned short)
    PELMAR_SDIF_TRANSFERS(unsigned int)
    PELMAR_SDIF_TRANSFERS(char)
    PELMAR_SDIF_TRANSFERS(short)
    PELMAR_SDIF_TRANSFERS(int)
    PELMAR_SDIF_TRANSFERS(float)
    PELMAR_SDIF_TRANSFERS(double)

    virtual int RowCount() const = 0;
    virtual int ColumnCount() const = 0;
    virtual void PrintData() const = 0;
    // The data block of the matrix whose header the file has just read, and its padding;
    // returns the bytes consumed.
    virtual int ReadData(sdif::SdifFile* file) = 0;
    // A cell that is in both the old and the new shape keeps its value and position; added cells
    // are 0, and a negative count is taken as 0.
    virtual void Resize(int rows, int columns) = 0;
    virtual void ZeroData() = 0;
    // All cells and the padding; returns the bytes written.
    virtual int WriteData(sdif::SdifFile* file) const = 0;

    // An unsigned int argument would be ambiguous among these four overloads, so SDIFMatrix casts
    // it to double, which holds every 32-bit value exactly.
    virtual void Set(int row, int column, double value) = 0;
    virtual void Set(int row, int column, float value) = 0;
    virtual void Set(int row, int column, int value) = 0;
    virtual void Set(int row, int column, unsigned char value) = 0;

    // Returns a new, independent copy of the same element type, which the caller has to delete or
    // hand to a smart pointer.
    virtual SDIFMatrixDataInterface* CloneData() const = 0;
};

// Numeric conversion between cell and caller types. A NaN gives 0; a real outside the 32-bit
// range saturates before narrower targets keep their low bits.
template <class To, class From>
To sdif_convert(From value) {
    if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>) {
        const double v = static_cast<double>(value);
        // Tested first because comparisons with NaN are false: it would pass both range checks and
        // reach a cast that is undefined for it.
        if (std::isnan(v)) return To(0);
        // Values from 2^31 up fit this target but not the signed path below, so it has its own
        // limits: 3e9 stays 3000000000, and -5.0 gives 0.
        if constexpr (std::is_same_v<To, unsigned int>) {
            if (v <= 0.0) return 0u;
            if (v >= 4294967295.0) return 4294967295u;
            return static_cast<unsigned int>(v);
        } else {
            std::int32_t whole;
            // The checks keep the cast to int32 defined. For an unsigned char target, 300.7
            // becomes 300 here and then 44, its low 8 bits; 1e12 becomes 2147483647 and then 255.
            if (v <= -2147483648.0) whole = std::numeric_limits<std::int32_t>::min();
            else if (v >= 2147483647.0) whole = std::numeric_limits<std::int32_t>::max();
            else whole = static_cast<std::int32_t>(v);
            return static_cast<To>(whole);
        }
    } else {
        // Integer sources are not saturated: an int of -1 becomes 4294967295 as unsigned int,
        // while a real -1.0 gives 0 through the branch above.
        return static_cast<To>(value);
    }
}

template <class T>
class SDIFMatrixData : public SDIFMatrixDataInterface {
public:
    // A negative count gives an empty matrix.
    SDIFMatrixData(int rows, int columns) {
        // One negative count empties both dimensions, so (-1, 5) gives 0 x 5 no columns either,
        // that is 0 x 0.
        if (rows < 0 || columns < 0) rows = columns = 0;
        mRows = rows;
        mColumns = columns;
        // Widened before multiplying, so that the product is not computed in int.
        mCells.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns), T(0));
    }

    double GetAsDouble(int row, int column) const override { return Get<double>(row, column); }
    float GetAsFloat(int row, int column) const override { return Get<float>(row, column); }
    int GetAsInt(int row, int column) const override { return Get<int>(row, column); }
    unsigned char GetAsUChar(int row, int column) const override { return Get<unsigned char>(row, column); }

// Each virtual overload forwards to one template, so the range checks and conversions exist once
// for all buffer types.
#define PELMAR_SDIF_TRANSFER_IMPL(X)                                                  \
    void GetRow(X* buffer, int row) const override { GetRowT(buffer, row); }          \
    void GetCol(X* buffer, int column) const override { GetColT(buffer, column); }    \
    void SetRow(const X* buffer, int row) override { SetRowT(buffer, row); }          \
    void SetCol(const X* buffer, int column) override { SetColT(buffer, column); }
    PELMAR_SDIF_TRANSFER_IMPL(unsigned char)
    PELMAR_SDIF_TRANSFER_IMPL(unsigned short)
    PELMAR_SDIF_TRANSFER_IMPL(unsigned int)
    PELMAR_SDIF_TRANSFER_IMPL(char)
    PELMAR_SDIF_TRANSFER_IMPL(short)
    PELMAR_SDIF_TRANSFER_IMPL(int)
    PELMAR_SDIF_TRANSFER_IMPL(float)
    PELMAR_SDIF_TRANSFER_IMPL(double)
#undef PELMAR_SDIF_TRANSFER_IMPL

    int RowCount() const override { return mRows; }
    int ColumnCount() const override { return mColumns; }
    void PrintData() const override;
    int ReadData(sdif::SdifFile* file) override;
    void Resize(int rows, int columns) override;
    void ZeroData() override { std::fill(mCells.begin(), mCells.end(), T(0)); }
    int WriteData(sdif::SdifFile* file) const override;

    void Set(int row, int column, double value) override { SetT(row, column, value); }
    void Set(int row, int column, float value) override { SetT(row, column, value); }
    void Set(int row, int column, int value) override { SetT(row, column, value); }
    void Set(int row, int column, unsigned char value) override { SetT(row, column, value); }

    SDIFMatrixDataInterface* CloneData() const override { return new SDIFMatrixData<T>(*this); }

    template <class R>
    R Get(int row, int column) const {
        if (row < 0 || row >= mRows || column < 0 || column >= mColumns)
            throwPosition("Error in  SDIFMatrixData::Get!!! requested position is out of range !!!", __LINE__);
        return sdif_convert<R>(mCells[index(row, column)]);
    }

private:
    // Does no range check; callers check first. With 3 columns, row 2 and column 1 give 2 * 3 + 1
    // = 7. It uses the current mColumns, so Resize, which works with two widths at once, computes
    // its offsets itself.
    std::size_t index(int row, int column) const {
        return static_cast<std::size_t>(row) * static_cast<std::size_t>(mColumns) + static_cast<std::size_t>(column);
    }
    [[noreturn]] static void throwPosition(const char* message, int line) {
        throw SDIFArrayPosition(1, message, nullptr, sdif::SDIF_ERR_ARRAY_POSITION, "pelmar/sdifmatrixdata", line);
    }
    // The test for cells matters when one dimension is 0: a 5 x 0 matrix has a row 2 by count, yet
    // a transfer of it throws instead of copying nothing.
    bool rowOk(int row) const { return row >= 0 && row < mRows && !mCells.empty(); }
    bool columnOk(int column) const { return column >= 0 && column < mColumns && !mCells.empty(); }

    template <class V>
    void SetT(int row, int column, V value) {
        if (row < 0 || row >= mRows || column < 0 || column >= mColumns)
            throwPosition("Error in  SDIFMatrixData::Set!!! requested pos is out of range !!!", __LINE__);
        // Conversion happens on storing, so precision is lost here: 2.7 set in an int cell reads
        // back as 2, even as a double.
        mCells[index(row, column)] = sdif_convert<T>(value);
    }
    template <class X>
    void GetRowT(X* buffer, int row) const {
        if (!rowOk(row)) throwPosition("Error in  SDIFMatrixData::GetRow!!! requested row is out of range !!!", __LINE__);
        for (int c = 0; c < mColumns; ++c) buffer[c] = sdif_convert<X>(mCells[index(row, c)]);
    }
    template <class X>
    void GetColT(X* buffer, int column) const {
        if (!columnOk(column))
            throwPosition("Error in  SDIFMatrixData::GetCol!!! requested column is out of range !!!", __LINE__);
        // Neighbours in a column lie mColumns cells apart, so this gathers them into a contiguous
        // buffer.
        for (int r = 0; r < mRows; ++r) buffer[r] = sdif_convert<X>(mCells[index(r, column)]);
    }
    template <class X>
    void SetRowT(const X* buffer, int row) {
        if (!rowOk(row)) throwPosition("Error in  SDIFMatrixData::SetRow!!! requested row is out of range !!!", __LINE__);
        for (int c = 0; c < mColumns; ++c) mCells[index(row, c)] = sdif_convert<T>(buffer[c]);
    }
    template <class X>
    void SetColT(const X* buffer, int column) {
        if (!columnOk(column))
            throwPosition("Error in  SDIFMatrixData::SetCol!!! requested column is out of range !!!", __LINE__);
        for (int r = 0; r < mRows; ++r) mCells[index(r, column)] = sdif_convert<T>(buffer[r]);
    }

    // Between calls mCells.size() equals mRows * mColumns. Element access relies on it after
    // checking only the row and column, and so do the bulk read and write, which pass the whole
    // vector.
    std::int32_t mRows = 0;
    std::int32_t mColumns = 0;
    std::vector<T> mCells;
};

#undef PELMAR_SDIF_TRANSFERS

// Stops each including source file from instantiating these types itself; the definitions come
// from the matching list in sdifmatrixdata.cpp.
extern template class SDIFMatrixData<float>;
extern template class SDIFMatrixData<double>;
extern template class SDIFMatrixData<char>;
extern template class SDIFMatrixData<unsigned char>;
extern template class SDIFMatrixData<short>;
extern template class SDIFMatrixData<unsigned short>;
extern template class SDIFMatrixData<int>;
extern template class SDIFMatrixData<unsigned int>;

}  // namespace Pelmar
