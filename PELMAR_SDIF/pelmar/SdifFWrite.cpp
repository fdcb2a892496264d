/*
 * Serialises SDIF structures to the file's binary stream and adds up the bytes written. Heads are
 * taken from CurrFrameHeader and CurrMatrixHeader, so these must be set before a head is written,
 * and the matrix header must still describe the data when its block follows. The ASCII chunks
 * share one path: the text is built in memory, its length gives the frame size, and then frame
 * head, matrix head, data and padding go out in that order. That path replaces both current
 * headers.
 */
#include "PELMAR_SDIF/pelmar/SdifFWrite.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "PELMAR_SDIF/pelmar/SdifErrMess.h"
#include "PELMAR_SDIF/pelmar/SdifFileStruct.h"
#include "PELMAR_SDIF/pelmar/SdifFrame.h"
#include "PELMAR_SDIF/pelmar/SdifFrameType.h"
#include "PELMAR_SDIF/pelmar/SdifHard_OS.h"
#include "PELMAR_SDIF/pelmar/SdifList.h"
#include "PELMAR_SDIF/pelmar/SdifMatrix.h"
#include "PELMAR_SDIF/pelmar/SdifMatrixType.h"
#include "PELMAR_SDIF/pelmar/SdifNameValue.h"
#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "PELMAR_SDIF/pelmar/SdifStreamID.h"
#include "PELMAR_SDIF/pelmar/SdifString.h"

namespace sdif {

namespace {

// 0 stands for a stream without a usable position, such as standard output or one on which the
// tell fails, as well as for the true start of a file.
std::int64_t position_of(SdifFile* file) {
    std::FILE* stream = file->BinaryStream;
    if (stream == nullptr || SdifIsStdStream(stream)) return 0;
    const std::int64_t at = SdifFTell(stream);
    return at > 0 ? at : 0;
}

struct StringDeleter {
    void operator()(SdifString* s) const { SdifStringDelete(s); }
};
using OwnedString = std::unique_ptr<SdifString, StringDeleter>;

// A chunk frame of the text that fill appends; nothing when the string cannot be made.
template <class Fill>
std::size_t write_text_chunk(SdifFile* file, SdifSignature signature, std::int32_t streamID, Fill fill) {
    // The text is complete before the first byte goes out, because the size in the frame head
    // depends on its length and is not patched afterwards.
    OwnedString text(SdifStringNew());
    if (!text) return 0;
    file->ChunkStart = position_of(file);
    fill(file, text.get());
    // The signature serves twice, so a 1NVT frame holds a 1NVT matrix.
    return SdifFWriteChunkFrame(file, signature, streamID, SdifAsciiChunkTime, signature, text->Text);
}

}  // namespace

std::size_t SdifFWriteChunkHead(SdifFile* file, SdifSignature signature, std::uint32_t size) {
    // The low-level writers return words, not bytes, hence the factor: signature and size give 4 *
    // (1 + 1) = 8.
    return 4 * (SdifFWriteSignatureWord(file, signature) + SdifFWriteSwapped4(file, &size, 1));
}

// The size field covers only the two version words after it, so the whole header is 8 + 4 + 4 = 16
// bytes. ChunkBytes keeps the running total.
std::size_t SdifFWriteFileHeader(SdifFile* file) {
    file->ChunkStart = position_of(file);
    file->ChunkBytes = static_cast<std::uint32_t>(SdifFWriteChunkHead(file, eSDIF, SdifGeneralHeaderChunkSize));
    file->ChunkBytes += 4 * static_cast<std::uint32_t>(SdifFWriteSwapped4(file, &file->FileFormatVersion, 1));
    file->ChunkBytes += 4 * static_cast<std::uint32_t>(SdifFWriteSwapped4(file, &file->FileTypesVersion, 1));
    return file->ChunkBytes;
}

std::size_t SdifFWriteFrameHead(SdifFile* file) {
    const FrameHeader* h = file->CurrFrameHeader;
    if (h == nullptr) return 0;
    file->ChunkStart = position_of(file);
    // The fields are written one at a time, so neither struct padding nor the machine's byte order
    // reaches the file. Together they make 8 + 8 + 4 + 4 = 24 bytes.
    std::size_t n = SdifFWriteChunkHead(file, h->Signature, h->Size);
    n += 8 * SdifFWriteSwapped8(file, &h->Time, 1);
    n += 4 * SdifFWriteSwapped4(file, &h->NumID, 1);
    n += 4 * SdifFWriteSwapped4(file, &h->NbMatrix, 1);
    return n;
}

std::size_t SdifFWriteMatrixHead(SdifFile* file) {
    const MatrixHeader* h = file->CurrMatrixHeader;
    if (h == nullptr) return 0;
    const std::uint32_t values[3] = {h->DataWidth, h->Rows, h->Columns};
    return 4 * (SdifFWriteSignatureWord(file, h->Signature) + SdifFWriteSwapped4(file, values, 3));
}

std::size_t SdifFWriteMatrixBlock(SdifFile* file, const void* buffer) {
    const MatrixHeader* h = file->CurrMatrixHeader;
    if (h == nullptr) return 0;
    // Widened before multiplying, so two 32-bit counts do not wrap where size_t has 64 bits. For 3
    // rows and 4 columns of eFloat8, n is 12 and the result 8 * 12 = 96.
    const std::size_t n = std::size_t(h->Rows) * h->Columns;
    switch (h->DataWidth) {
        case eFloat4:
        case eInt4:
        case eUInt4: return 4 * SdifFWriteSwapped4(file, buffer, n);
        case eFloat8: return 8 * SdifFWriteSwapped8(file, buffer, n);
        case eInt1:
        case eUInt1:
        case eText: return SdifFWriteBytes(file, buffer, n);
        case eInt2:
        case eUInt2: return 2 * SdifFWriteSwapped2(file, buffer, n);
        default: {
            // Written as they lie, by the code's width, so that the data matches its header.
            char text[64];
            std::snprintf(text, sizeof text, "OneRow 0x%04x", h->DataWidth);
            SDIF_REPORT(file, SDIF_ERR_DATA_TYPE_UNSUPPORTED, text);
            return SdifFWriteBytes(file, buffer, n * SdifDataTypeWidth(h->DataWidth));
        }
    }
}

std::size_t SdifFWriteZeros(SdifFile* file, std::size_t n) {
    static const unsigned char zeros[1024] = {};
    if (n == 0) return 0;
    // A larger n is cut to the array: asking for 2000 writes 1024, and the result shows it.
    return SdifFWriteBlock(file, zeros, 1, n < sizeof zeros ? n : sizeof zeros);
}

std::size_t SdifFWriteTextMatrix(SdifFile* file, SdifSignature signature, std::uint32_t rows, const char* text) {
    if (SdifFileSetMatrixHeader(file, signature, eText, rows, 1) == nullptr) return 0;
    const std::size_t head = SdifFWriteMatrixHead(file);
    const std::size_t data = SdifFWriteMatrixBlock(file, text);
    // Padding is worked out from the header size plus the data bytes really written. The text
    // "abc" with its zero byte has 4 rows, so 16 + 4 = 20 bytes are followed by 4 zeros up to
    // SDIF's 8-byte boundary.
    return head + data + SdifFWriteZeros(file, SdifFPadBytes(file, SdifMatrixHeaderSize + data));
}

std::size_t SdifFWriteChunkFrame(SdifFile* file, SdifSignature frameSignature, std::int32_t streamID, double time,
                                 SdifSignature matrixSignature, const char* text) {
    // One row per byte, the closing zero included, so an empty text still makes a matrix of 1 row.
    // The size below has to include the padding added by SdifFWriteTextMatrix, since readers use
    // it to find the next frame.
    const auto rows = static_cast<std::uint32_t>(std::strlen(text) + 1);
    const std::uint64_t size = SdifFrameHeaderFixedSize() + SdifMatrixSizeInFile(eText, rows, 1);
    SdifFileSetFrameHeader(file, frameSignature, static_cast<std::uint32_t>(size), 1, streamID, time);
    const std::size_t head = SdifFWriteFrameHead(file);
    return head + SdifFWriteTextMatrix(file, matrixSignature, rows, text);
}

std::size_t SdifFWriteNVTChunk(SdifFile* file) {
    const SdifNameValueTable* table = file->NameValues ? file->NameValues->CurrNVT : nullptr;
    if (table == nullptr) return 0;
    return write_text_chunk(file, e1NVT, table->StreamID, SdifAppendNameValueText);
}

std::size_t SdifFWriteNVTChunks(SdifFile* file) {
    std::size_t n = 0;
    SdifNameValuesL* list = file->NameValues;
    for (SdifListNode* node = list && list->NVTList ? list->NVTList->Head : nullptr; node; node = node->Next) {
        // SdifFWriteNVTChunk writes whichever table is current, so the loop moves CurrNVT along
        // and leaves it on the last table. Empty tables get a frame too.
        list->CurrNVT = static_cast<SdifNameValueTable*>(node->Data);
        n += SdifFWriteNVTChunk(file);
    }
    return n;
}

std::size_t SdifFWriteTypeChunk(SdifFile* file) {
    return write_text_chunk(file, e1TYP, SdifTypesChunkID, [](SdifFile* f, SdifString* text) {
        // Matrix types come first, so the components of a frame type refer to types already
        // declared in the same text.
        SdifAppendMatrixTypesText(f, text);
        SdifAppendFrameTypesText(f, text);
    });
}

std::size_t SdifFWriteStreamChunk(SdifFile* file) {
    return write_text_chunk(file, e1IDS, SdifStreamIDsChunkID, SdifAppendStreamIDText);
}

std::size_t SdifFWriteTextChunks(SdifFile* file) {
    std::size_t n = 0;
    // The tests for content are made here because the writers themselves would emit a frame even
    // for an empty text.
    if (file->NameValues != nullptr && SdifNameValuesLHasEntries(file->NameValues)) n += SdifFWriteNVTChunks(file);
    if (SdifMatrixTypesHaveColumns(file->MatrixTypesTable) || SdifFrameTypesHaveComponents(file->FrameTypesTable)) {
        n += SdifFWriteTypeChunk(file);
    }
    if (SdifStreamIDTableSize(file->StreamIDsTable) != 0) n += SdifFWriteStreamChunk(file);
    return n;
}

}  // namespace sdif
