// Matrix headers, the one-row buffer and the file's current matrix: reading and checking the
// header of the next matrix, and the size of a matrix in a file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PELMAR_SDIF/pelmar/SdifFileStruct.h"
#include "PELMAR_SDIF/pelmar/SdifFormat.h"

namespace sdif {

// The file's matrix-data record: created zeroed at opening and released at closing.
struct SdifMatrixData {
    MatrixHeader Header;
    void* Data;  // owned when set
    std::uint64_t Size;
};
SdifMatrixData* SdifMatrixDataNew();
void SdifMatrixDataFree(SdifMatrixData* data);

MatrixHeader* SdifMatrixHeaderNew(SdifSignature signature, std::uint32_t dataType, std::uint32_t rows,
                                  std::uint32_t columns);
MatrixHeader* SdifMatrixHeaderNewEmpty();
void SdifMatrixHeaderFree(MatrixHeader* header);
void SdifFileEnsureMatrixHeader(SdifFile* file);

// A row buffer of granules of 1024 bytes; null after reporting (0 granules, an unreadable type,
// no memory).
OneRow* SdifOneRowNew(std::uint32_t dataType, std::uint32_t granules);
// Sets type and length and grows the buffer to hold the row (it never shrinks); null after
// reporting when it cannot grow.
OneRow* SdifOneRowReset(OneRow* row, std::uint32_t dataType, std::uint32_t length);
void SdifOneRowFree(OneRow* row);
// Makes room for at least this many bytes, keeping the contents; false after reporting.
bool SdifOneRowReserve(OneRow* row, std::uint64_t bytes);

// Reads the next matrix header: 16, or 0 when no signature could be read (Signature 0, the other
// fields kept). A valid header resets the row buffer to its type and columns.
std::size_t SdifFReadMatrixHead(SdifFile* file);
// Takes the matrix type of the header and checks it against the frame type and the data types.
bool SdifFValidateCurrMatrix(SdifFile* file);
// Reads and drops n bytes (at most 1024) of padding; the bytes read.
std::size_t SdifFSkipPadding(SdifFile* file, std::size_t n);

// The current matrix header holding these values; the row buffer reset to them.
MatrixHeader* SdifFileSetMatrixHeader(SdifFile* file, SdifSignature signature, std::uint32_t dataType,
                                      std::uint32_t rows, std::uint32_t columns);
SdifSignature SdifFileMatrixSignature(SdifFile* file);
std::uint32_t SdifFileDataType(SdifFile* file);
std::uint32_t SdifFileRows(SdifFile* file);
std::uint32_t SdifFileColumns(SdifFile* file);
void* SdifFileRowData(SdifFile* file);

// Data bytes of a matrix: rows x columns x the type's width.
std::uint64_t SdifMatrixDataBytes(std::uint32_t dataType, std::uint32_t rows, std::uint32_t columns);
// Header, data and padding.
std::uint64_t SdifMatrixSizeInFile(std::uint32_t dataType, std::uint32_t rows, std::uint32_t columns);

}  // namespace sdif
