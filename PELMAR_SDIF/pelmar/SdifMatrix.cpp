/*
 * Manages a file's current matrix: its header, its type and the buffer that holds one row of data.
 * Reading a header goes from the signature to the three counts, then through limits on the counts,
 * the room left in the file and the type checks, and only then is the row buffer sized. This order
 * keeps a damaged header from causing a large allocation. Setting a header directly skips those
 * checks and resets the row buffer at once. The header and the buffer hang on the file structure,
 * and either may be absent, which the accessors answer with 0 or null.
 */
#include "PELMAR_SDIF/pelmar/SdifMatrix.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "PELMAR_SDIF/pelmar/SdifErrMess.h"
#include "PELMAR_SDIF/pelmar/SdifFRead.h"
#include "PELMAR_SDIF/pelmar/SdifMemory.h"
#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "PELMAR_SDIF/pelmar/SdifTest.h"

namespace sdif {

namespace {

// What a header reserves for its row before the row arrives, when the file cannot say how many
// bytes it holds (standard streams, pipes); the row reader grows the rest as data comes.
constexpr std::uint64_t kRowReserveBytes = 1 << 20;
constexpr std::uint32_t kLargestCount = 0x7FFFFFFF;  // rows and columns are counted in int

// Sizes the row buffer for the header just read. With the room in the file confirmed the full row
// is reserved; otherwise the reservation is capped, as the column count is then only a claim.
void prepare_row(SdifFile* file, bool sizeKnown) {
    OneRow* row = file->CurrOneRow;
    const MatrixHeader* h = file->CurrMatrixHeader;
    if (row == nullptr) return;
    // A matrix without rows reads nothing, whatever its column count.
    const std::uint32_t length = h->Rows == 0 ? 0 : h->Columns;
    const std::uint32_t width = SdifDataTypeWidth(h->DataWidth);
    if (sizeKnown || width == 0 || std::uint64_t(length) * width <= kRowReserveBytes) {
        SdifOneRowReset(row, h->DataWidth, length);
        return;
    }
    // For a width of 8 and 200000 columns, 1600000 bytes exceed the cap of 1048576, so room for
    // 131072 values is reserved.
    if (SdifOneRowReset(row, h->DataWidth, static_cast<std::uint32_t>(kRowReserveBytes / width)) != nullptr) {
        // The reset stored the capped length, so the real one is put back. RowLength may now
        // exceed what the buffer holds, and the buffer must be grown before values past its end
        // are written.
        row->RowLength = length;
    }
}

}  // namespace

SdifMatrixData* SdifMatrixDataNew() {
    SdifMatrixData* data = SdifNew<SdifMatrixData>();
    if (data == nullptr) SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "MatrixData allocation");
    return data;
}

void SdifMatrixDataFree(SdifMatrixData* data) {
    if (data == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_FREE_NULL, "MatrixData free");
        return;
    }
    SdifFree(data->Data);
    SdifFree(data);
}

MatrixHeader* SdifMatrixHeaderNew(SdifSignature signature, std::uint32_t dataType, std::uint32_t rows,
                                  std::uint32_t columns) {
    MatrixHeader* header = SdifNew<MatrixHeader>();
    if (header == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "MatrixHeader allocation");
        return nullptr;
    }
    *header = {signature, dataType, rows, columns};
    return header;
}

// Signature 0 marks a header that holds no matrix yet.
MatrixHeader* SdifMatrixHeaderNewEmpty() { return SdifMatrixHeaderNew(0, eFloat4, 0, 0); }

void SdifMatrixHeaderFree(MatrixHeader* header) {
    if (header == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_FREE_NULL, "MatrixHeader free");
        return;
    }
    SdifFree(header);
}

void SdifFileEnsureMatrixHeader(SdifFile* file) {
    // Creation can fail and leave the pointer null, so callers test it again afterwards.
    if (file->CurrMatrixHeader == nullptr) file->CurrMatrixHeader = SdifMatrixHeaderNewEmpty();
}

OneRow* SdifOneRowNew(std::uint32_t dataType, std::uint32_t granules) {
    if (granules == 0) {
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "NbGranuleAlloc of OneRow <= 0. You must protect it at upper level.");
        return nullptr;
    }
    std::unique_ptr<OneRow, SdifFreeDeleter> row(SdifNew<OneRow>());
    if (!row) {
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "OneRow allocation");
        return nullptr;
    }
    row->RowLength = 0;
    row->RowType = dataType;
    row->NbGranuleAlloc = granules;
    // Checked before the data is allocated, so an unhandled type costs no buffer.
    if (!SdifDataTypeHandled(dataType)) {
        row.reset();
        char text[64];
        std::snprintf(text, sizeof text, "Data of a OneRow : 0x%x", dataType);
        SDIF_REPORT(nullptr, SDIF_ERR_DATA_TYPE_UNION, text);
        return nullptr;
    }
    row->Data = SdifCalloc(granules, SdifGranule);
    if (row->Data == nullptr) {
        row.reset();
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "OneRow->Data allocation");
        return nullptr;
    }
    return row.release();
}

bool SdifOneRowReserve(OneRow* row, std::uint64_t bytes) {
    if (bytes <= std::uint64_t(row->NbGranuleAlloc) * SdifGranule) return true;
    // Rounded up to whole granules: with granules of 1024 bytes, 1025 bytes need 2.
    const std::uint64_t granules = (bytes + SdifGranule - 1) / SdifGranule;
    // The granule count is stored in 32 bits, so a larger one counts as a failed allocation. The
    // old buffer and its size are replaced only after success, so a failure leaves the contents
    // usable.
    void* grown = granules <= UINT32_MAX ? SdifRealloc(row->Data, granules * SdifGranule) : nullptr;
    if (grown == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_ALLOCATION, "OneRow->Data RE-allocation");
        return false;
    }
    row->Data = grown;
    row->NbGranuleAlloc = static_cast<std::uint32_t>(granules);
    return true;
}

// Type and length are stored before the buffer grows. After a null result the row already
// describes the new shape while the buffer keeps its old size, so it must not be filled by that
// length.
OneRow* SdifOneRowReset(OneRow* row, std::uint32_t dataType, std::uint32_t length) {
    row->RowLength = length;
    row->RowType = dataType;
    return SdifOneRowReserve(row, std::uint64_t(length) * SdifDataTypeWidth(dataType)) ? row : nullptr;
}

void SdifOneRowFree(OneRow* row) {
    if (row == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_FREE_NULL, "OneRow free");
        return;
    }
    // Owns the row from here on, so the structure is freed on both paths, also when its data is
    // missing.
    std::unique_ptr<OneRow, SdifFreeDeleter> owned(row);
    if (row->Data == nullptr) {
        SDIF_REPORT(nullptr, SDIF_ERR_FREE_NULL, "OneRow->Data free");
        return;
    }
    SdifFree(row->Data);
}

std::size_t SdifFReadMatrixHead(SdifFile* file) {
    SdifFileEnsureMatrixHeader(file);
    MatrixHeader* h = file->CurrMatrixHeader;
    if (h == nullptr) return 0;
    std::size_t scratch = 0;
    SdifSignature signature = 0;
    SdifFReadSignatureWord(file, &signature, &scratch);
    h->Signature = signature;
    if (signature == 0) return 0;
    std::uint32_t values[3] = {h->DataWidth, h->Rows, h->Columns};  // a short read keeps the others
    const std::size_t got = SdifFReadSwapped4(file, values, 3);
    h->DataWidth = values[0];
    h->Rows = values[1];
    h->Columns = values[2];
    // Counts the 4 signature bytes and the whole values that arrived: with one value read the
    // result is 8.
    if (got < 3) return 4 + 4 * got;
    if (file->CurrOneRow != nullptr) file->CurrOneRow->RowType = h->DataWidth;

    char text[128];
    // Tested before any size is computed from the counts. A rejected header still returns its full
    // size, since its bytes have been consumed, so that result alone does not mean the matrix is
    // usable.
    if (h->Rows > kLargestCount || h->Columns > kLargestCount) {
        file->CurrMatrixType = nullptr;
        std::snprintf(text, sizeof text, "matrix %s of %u rows and %u columns: more than %u",
                      SdifSignatureAsText(h->Signature), h->Rows, h->Columns, kLargestCount);
        SDIF_REPORT(file, SDIF_ERR_BAD_HEADER, text);
        return SdifMatrixHeaderSize;
    }
    const std::uint64_t bytes = SdifMatrixDataBytes(h->DataWidth, h->Rows, h->Columns);
    // The padding is included, so a matrix whose data fits but whose padding is cut off also
    // counts as short.
    const SdifRoom room = SdifFRoomFor(file, bytes + SdifPadBytes(bytes));
    if (room == SdifRoom::Short) {
        file->CurrMatrixType = nullptr;
        std::snprintf(text, sizeof text, "matrix %s of %u rows and %u columns ends beyond the end of the file",
                      SdifSignatureAsText(h->Signature), h->Rows, h->Columns);
        SDIF_REPORT(file, SDIF_ERR_END_OF_FILE, text);
        return SdifMatrixHeaderSize;
    }
    // Any answer other than Enough means that the room is not confirmed, and the row reservation
    // is then capped.
    if (SdifFValidateCurrMatrix(file)) prepare_row(file, room == SdifRoom::Enough);
    return SdifMatrixHeaderSize;
}

bool SdifFValidateCurrMatrix(SdifFile* file) {
    // Needs a current header. The checks stop at the first failure, and the frame check is left
    // out when there is no current frame type. The type found here is not cleared when a later
    // check fails, so go by the returned value.
    file->CurrMatrixType = SdifRequireMatrixType(file, file->CurrMatrixHeader->Signature);
    if (file->CurrMatrixType == nullptr) return false;
    if (file->CurrFrameType != nullptr && !SdifCheckMatrixInFrame(file)) return false;
    return SdifCheckDataType(file);
}

std::size_t SdifFSkipPadding(SdifFile* file, std::size_t n) {
    unsigned char scratch[1024];
    // The cap keeps the read within the scratch buffer; a larger n is cut to 1024, and the caller
    // sees this in the result.
    return SdifFReadBlock(file, scratch, 1, std::min(n, sizeof scratch));
}

MatrixHeader* SdifFileSetMatrixHeader(SdifFile* file, SdifSignature signature, std::uint32_t dataType,
                                      std::uint32_t rows, std::uint32_t columns) {
    SdifFileEnsureMatrixHeader(file);
    if (file->CurrMatrixHeader == nullptr) return nullptr;
    *file->CurrMatrixHeader = {signature, dataType, rows, columns};
    // The row buffer is optional here; without one only the header is set.
    if (file->CurrOneRow != nullptr) SdifOneRowReset(file->CurrOneRow, dataType, columns);
    return file->CurrMatrixHeader;
}

// 0 stands both for a missing header and for one that holds no matrix.
SdifSignature SdifFileMatrixSignature(SdifFile* file) {
    return file->CurrMatrixHeader ? file->CurrMatrixHeader->Signature : 0;
}
std::uint32_t SdifFileDataType(SdifFile* file) {
    return file->CurrMatrixHeader ? file->CurrMatrixHeader->DataWidth : 0;
}
std::uint32_t SdifFileRows(SdifFile* file) { return file->CurrMatrixHeader ? file->CurrMatrixHeader->Rows : 0; }
std::uint32_t SdifFileColumns(SdifFile* file) { return file->CurrMatrixHeader ? file->CurrMatrixHeader->Columns : 0; }
void* SdifFileRowData(SdifFile* file) { return file->CurrOneRow ? file->CurrOneRow->Data : nullptr; }

std::uint64_t SdifMatrixDataBytes(std::uint32_t dataType, std::uint32_t rows, std::uint32_t columns) {
    // The first factor is widened so that the product is formed in 64 bits: 70000 rows of 70000
    // columns already give 4900000000, more than 32 bits hold.
    return std::uint64_t(rows) * columns * SdifDataTypeWidth(dataType);
}

std::uint64_t SdifMatrixSizeInFile(std::uint32_t dataType, std::uint32_t rows, std::uint32_t columns) {
    const std::uint64_t n = SdifMatrixDataBytes(dataType, rows, columns);
    // For 3 rows of 1 column and a width of 4, n is 12, so the matrix takes 16 + 12 = 28 bytes
    // plus the padding for 12.
    return SdifMatrixHeaderSize + n + SdifPadBytes(n);
}

}  // namespace sdif
