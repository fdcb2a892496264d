/*
 * Moves a matrix's cells between memory and an SDIF file, reshapes them in place and prints them.
 * Reading takes the file's shape from its current matrix header, so that header must have been
 * read first, and fills a store that already has its size, since reading never grows it. Both
 * reading and writing count the data bytes, derive the padding from that count and return the sum.
 */
#include "PELMAR_SDIF/pelmar/sdifmatrixdata.h"

#include <algorithm>

#include "PELMAR_SDIF/pelmar/SdifFRead.h"
#include "PELMAR_SDIF/pelmar/SdifFWrite.h"
#include "PELMAR_SDIF/pelmar/SdifMatrix.h"
#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "PELMAR_SDIF/pelmar/SdifSelect.h"

namespace Pelmar {

namespace {

// Typed bulk transfers in the file's big-endian order; counts are values.
template <class T>
std::size_t read_values(sdif::SdifFile* file, T* values, std::size_t n) {
    // The width alone picks the transfer, so float and int share the 4-byte swap. The callers
    // multiply the returned count by sizeof(T) to get bytes.
    if constexpr (sizeof(T) == 1) return sdif::SdifFReadBytes(file, values, n);
    else if constexpr (sizeof(T) == 2) return sdif::SdifFReadSwapped2(file, values, n);
    else if constexpr (sizeof(T) == 4) return sdif::SdifFReadSwapped4(file, values, n);
    else return sdif::SdifFReadSwapped8(file, values, n);
}

template <class T>
std::size_t write_values(sdif::SdifFile* file, const T* values, std::size_t n) {
    if constexpr (sizeof(T) == 1) return sdif::SdifFWriteBytes(file, values, n);
    else if constexpr (sizeof(T) == 2) return sdif::SdifFWriteSwapped2(file, values, n);
    else if constexpr (sizeof(T) == 4) return sdif::SdifFWriteSwapped4(file, values, n);
    else return sdif::SdifFWriteSwapped8(file, values, n);
}

template <class T>
void print_cell(T value) {
    if constexpr (std::is_same_v<T, char> || std::is_same_v<T, unsigned char>) std::cout << value;
    else if constexpr (std::is_integral_v<T>) std::cout << static_cast<long long>(value);
    else std::cout << value;
}

}  // namespace

template <class T>
void SDIFMatrixData<T>::PrintData() const {
    for (int r = 0; r < mRows; ++r) {
        for (int c = 0; c < mColumns; ++c) {
            print_cell(mCells[index(r, c)]);
            std::cout << ' ';
        }
        std::cout << std::endl;
    }
}

// Cells that get no value from the file keep their content, since nothing is cleared here. T must
// match the width of the file's elements, because each row buffer is taken as an array of T.
template <class T>
int SDIFMatrixData<T>::ReadData(sdif::SdifFile* file) {
    const sdif::MatrixHeader* h = file->CurrMatrixHeader;
    const std::uint32_t R = h ? h->Rows : 0;
    const std::uint32_t C = h ? h->Columns : 0;
    std::uint64_t n = 0;
    // The bulk path only when every row and column of the file passes the selection.
    const bool whole = std::uint64_t(R) == std::uint64_t(mRows) && std::uint64_t(C) == std::uint64_t(mColumns) &&
                       !mCells.empty() && sdif::SdifSelectionRowCount(file) == R &&
                       sdif::SdifSelectionColumnCount(file) == C;
    if (R == 0 || C == 0) {
        // No data bytes, however many rows the header gives: nothing to read row by row.
    } else if (whole) {
        n = read_values(file, mCells.data(), mCells.size()) * sizeof(T);
    } else {
        // j counts selected rows from 0, i the file's rows from 1: with rows 2 and 4 selected,
        // store rows 0 and 1 are filled.
        std::uint32_t j = 0;
        for (std::uint32_t i = 1; i <= R; ++i) {
            if (!sdif::SdifSelectionRowSelected(file, i)) {
                n += sdif::SdifFSkipRow(file);
                continue;
            }
            // A selected row beyond the store's last is still read, to move the file on and keep n
            // complete, but its values are dropped.
            const std::size_t got = sdif::SdifFReadRow(file);
            n += got;
            const std::size_t values = got / sizeof(T);
            const sdif::OneRow* row = file->CurrOneRow;
            const T* buffer = row ? static_cast<const T*>(row->Data) : nullptr;
            if (j < std::uint32_t(mRows) && buffer != nullptr) {
                std::uint32_t k = 0;
                // A row that comes back short ends the loop early. With columns 1 and 3 selected,
                // buffer[0] goes to column 0 and buffer[2] to column 1.
                for (std::uint32_t l = 1; l <= C && l <= values; ++l) {
                    if (!sdif::SdifSelectionColumnSelected(file, l)) continue;
                    if (k < std::uint32_t(mColumns)) mCells[index(int(j), int(k))] = buffer[l - 1];
                    ++k;
                }
            }
            ++j;
        }
    }
    // Three 4-byte cells make 12 bytes; SDIF aligns to 8, so 4 bytes of padding follow.
    const std::uint32_t pad = sdif::SdifPadBytes(n);
    if (pad != 0) n += sdif::SdifFSkipPadding(file, pad);
    return static_cast<int>(n);
}

template <class T>
void SDIFMatrixData<T>::Resize(int rows, int columns) {
    rows = std::max(rows, 0);
    columns = std::max(columns, 0);
    if (rows == mRows && columns == mColumns) return;
    const std::size_t needed = static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns);
    if (mCells.size() < needed) mCells.resize(needed, T(0));
    const std::size_t oldColumns = static_cast<std::size_t>(mColumns);
    const std::size_t newColumns = static_cast<std::size_t>(columns);
    const int kept = std::min(mRows, rows);
    if (needed == 0) {
        // No cell to move or clear: a file may give a matrix of no column any number of rows.
    } else if (newColumns > oldColumns) {
        // New rows start at mRows * newColumns, past every old cell, so they can be cleared before
        // the move. From 2 x 2 to 2 x 3, a b c d becomes a b 0 c d 0.
        for (int i = rows - 1; i >= mRows; --i)
            std::fill_n(mCells.begin() + static_cast<std::ptrdiff_t>(i * newColumns), newColumns, T(0));
        // From the last row and column backward, so that no cell is overwritten before it moves.
        for (int i = kept - 1; i >= 0; --i) {
            const std::size_t row = static_cast<std::size_t>(i);
            for (std::size_t j = newColumns; j-- > oldColumns;) mCells[row * newColumns + j] = T(0);
            for (std::size_t j = oldColumns; j-- > 0;) mCells[row * newColumns + j] = mCells[row * oldColumns + j];
        }
    } else {
        // Narrower rows move toward the front, so going forward never overwrites a cell still to
        // be moved.
        for (int i = 1; i < kept; ++i) {
            const std::size_t row = static_cast<std::size_t>(i);
            for (std::size_t j = 0; j < newColumns; ++j) mCells[row * newColumns + j] = mCells[row * oldColumns + j];
        }
        // Clearing must follow the move here, as new rows can lie on old cells: from 2 x 3 to 3 x
        // 2, a b c d e f packs to a b d e before the last two cells become 0.
        for (int i = mRows; i < rows; ++i)
            std::fill_n(mCells.begin() + static_cast<std::ptrdiff_t>(i * newColumns), newColumns, T(0));
    }
    mCells.resize(needed);
    mColumns = columns;
    mRows = rows;
}

template <class T>
int SDIFMatrixData<T>::WriteData(sdif::SdifFile* file) const {
    std::uint64_t n = 0;
    if (!mCells.empty()) n = write_values(file, mCells.data(), mCells.size()) * sizeof(T);
    const std::uint32_t pad = sdif::SdifPadBytes(n);
    if (pad != 0) n += sdif::SdifFWriteZeros(file, pad);
    return static_cast<int>(n);
}

// The member bodies above are visible only here, so a further element type needs a line in this
// list and one in the header's extern list.
template class SDIFMatrixData<float>;
template class SDIFMatrixData<double>;
template class SDIFMatrixData<char>;
template class SDIFMatrixData<unsigned char>;
template class SDIFMatrixData<short>;
template class SDIFMatrixData<unsigned short>;
template class SDIFMatrixData<int>;
template class SDIFMatrixData<unsigned int>;

}  // namespace Pelmar
