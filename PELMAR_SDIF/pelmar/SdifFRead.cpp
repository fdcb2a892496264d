/*
 * Reads an SDIF file from its binary stream: the general header, the text chunks before the data,
 * frame and matrix data, and the skipping of what is not wanted. A chunk or frame signature is
 * read first into LastSignature, and SdifFReadFrameHead then takes it from there, so byte counts
 * of a head leave out those 4 bytes. Results go into the file's current headers, which the later
 * calls use for sizes. Functions return the bytes consumed, and callers compare these counts to
 * notice a short read. Sizes come from the file, so memory grows only as data arrives, and skips
 * are checked against the end of the file where it can be measured.
 */
#include "PELMAR_SDIF/pelmar/SdifFRead.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>

#include "PELMAR_SDIF/pelmar/SdifErrMess.h"
#include "PELMAR_SDIF/pelmar/SdifFGet.h"
#include "PELMAR_SDIF/pelmar/SdifFileStruct.h"
#include "PELMAR_SDIF/pelmar/SdifFrame.h"
#include "PELMAR_SDIF/pelmar/SdifGlobals.h"
#include "PELMAR_SDIF/pelmar/SdifHard_OS.h"
#include "PELMAR_SDIF/pelmar/SdifMatrix.h"
#include "PELMAR_SDIF/pelmar/SdifMemory.h"
#include "PELMAR_SDIF/pelmar/SdifNameValue.h"
#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "PELMAR_SDIF/pelmar/SdifStreamID.h"
#include "PELMAR_SDIF/pelmar/SdifString.h"
#include "PELMAR_SDIF/pelmar/SdifTest.h"

namespace sdif {

namespace {

constexpr std::size_t kDiscardPiece = 1024;
constexpr std::size_t kDataPiece = 1 << 16;  // text matrices grow by pieces of this as they arrive
// Rows are read and their buffer is grown in steps of at most this many bytes, so a row length far
// beyond the real data costs no more than about one extra step.
constexpr std::size_t kRowPiece = 1 << 20;

// The stream position, 0 for a standard stream or a stream that cannot tell it.
std::int64_t position_of(SdifFile* file) {
    std::FILE* stream = file->BinaryStream;
    if (stream == nullptr || SdifIsStdStream(stream)) return 0;
    return std::max<std::int64_t>(SdifFTell(stream), 0);
}

// "%g" in the "C" locale, whatever the process locale.
struct TimeText {
    // Made to be used as a temporary inside a snprintf call; the text lives until the end of that
    // full expression, and no pointer to it may be kept longer.
    explicit TimeText(double value) {
        const auto result = std::to_chars(text, text + sizeof text - 1, value, std::chars_format::general, 6);
        *result.ptr = '\0';
    }
    char text[32];
};

struct StringDeleter {
    void operator()(SdifString* s) const { SdifStringDelete(s); }
};
using OwnedString = std::unique_ptr<SdifString, StringDeleter>;

// The matrices of a frame after the first one that was read: skipped.
std::size_t skip_matrices(SdifFile* file, std::uint32_t count) {
    std::size_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t head = SdifFReadMatrixHead(file);
        // An incomplete head gives no sizes to skip by, so the loop ends, with the bytes of the
        // partial head still counted.
        if (head < SdifMatrixHeaderSize) return total + head;
        total += head + SdifFSkipMatrixBlock(file);
    }
    return total;
}

// A chunk frame whose text is the first of its matrices, or the brace form without matrices.
template <class Parse, class Brace>
std::size_t read_text_chunk_body(SdifFile* file, Parse parse, Brace brace) {
    // The subtraction at the end relies on the early return for 0 matrices; without it the
    // unsigned count would wrap and nearly endless skipping would follow.
    const std::uint32_t matrices = file->CurrFrameHeader->NbMatrix;
    if (matrices == 0) return brace(file);
    OwnedString text(SdifStringNew());
    std::size_t count = 0;
    if (text) {
        count = SdifFReadTextMatrix(file, text.get());
        parse(file, text.get());
    } else {
        // With no string to read into, the first matrix is skipped instead, so the stream still
        // ends up behind the chunk.
        count = skip_matrices(file, 1);
    }
    return count + skip_matrices(file, matrices - 1);
}

template <class Body>
std::size_t read_chunk(SdifFile* file, const char* name, Body body) {
    // The signature has already been read, so the chunk began 4 bytes back: position 20 gives 16.
    // A stream that cannot tell its position would give -4, hence the limit at 0.
    file->ChunkStart = std::max<std::int64_t>(position_of(file) - 4, 0);
    const std::size_t head = SdifFReadFrameHead(file);
    // A whole head without its signature is 4 + 8 + 8 = 20 bytes; with less, the matrix count
    // cannot be relied on and the body is not read.
    if (head < SdifFrameHeaderSize - 4) return head;
    const std::uint32_t size = file->CurrFrameHeader->Size;
    file->ChunkBytes = size;
    const std::size_t consumed = head + body(file);
    // Size counts the bytes after its own field, while consumed includes that field, hence the 4:
    // a size of 64 must match 68 bytes consumed. A difference is only printed; the stream is not
    // moved to the declared end.
    if (size != SdifUnknownSize && consumed != std::size_t(size) + 4 && SdifErrorStream != nullptr) {
        char text[128];
        std::snprintf(text, sizeof text, "erreur size %s: lu: %lu  Attendu: %lu\n", name,
                      static_cast<unsigned long>(consumed - 4), static_cast<unsigned long>(size));
        std::fprintf(SdifErrorStream, "*Sdif* %s\n", text);
    }
    return consumed;
}

}  // namespace

int SdifFReadChunkSignature(SdifFile* file, std::size_t* counter) {
    std::size_t scratch = 0;
    // The reader needs a counter to add to, so a caller that does not want the count gets a
    // throwaway one.
    return SdifFReadSignatureWord(file, &file->LastSignature, counter ? counter : &scratch);
}

// Expects the stream at the start of the file. Any failure gives 0; success gives the fixed header
// size, whatever extra bytes the header held.
std::size_t SdifFReadFileHeader(SdifFile* file) {
    file->ChunkStart = position_of(file);
    if (SdifFReadChunkSignature(file, nullptr) == SdifTextEndOfFile) {
        // Fewer than 4 bytes: the file ends inside its header, as a longer cut one does.
        SDIF_REPORT(file, SDIF_ERR_END_OF_FILE, "general header");
        return 0;
    }
    if (file->LastSignature != eSDIF) {
        char text[64];
        std::snprintf(text, sizeof text, "%s not correctly read", "SDIF");
        SDIF_REPORT(file, SDIF_ERR_BAD_HEADER, text);
        return 0;
    }
    // The three fields are read in one call. Starting from their present values means that the
    // copy back after a short read never stores unset memory.
    std::uint32_t values[3] = {file->ChunkBytes, file->FileFormatVersion, file->FileTypesVersion};
    const std::size_t got = SdifFReadSwapped4(file, values, 3);
    file->ChunkBytes = values[0];
    file->FileFormatVersion = values[1];
    file->FileTypesVersion = values[2];
    if (got < 3) return 0;
    // Tested before the subtraction below, which is unsigned and would turn a size of 4 into a
    // huge number of extra bytes. The 8 bytes are the two version fields; a size of 24 leaves 16
    // to discard.
    if (file->ChunkBytes < SdifGeneralHeaderChunkSize) {
        char text[64];
        std::snprintf(text, sizeof text, "header size %u below 8", file->ChunkBytes);
        SDIF_REPORT(file, SDIF_ERR_BAD_HEADER, text);
        return 0;
    }
    const std::uint64_t extra = file->ChunkBytes - SdifGeneralHeaderChunkSize;
    if (extra != 0) {
        // Refuses early only when the end is known to be too near. When the room is unknown, the
        // discard below finds out by reading.
        if (SdifFRoomFor(file, extra) == SdifRoom::Short) {
            char text[64];
            std::snprintf(text, sizeof text, "header of %u bytes ends beyond the end of the file", file->ChunkBytes);
            SDIF_REPORT(file, SDIF_ERR_END_OF_FILE, text);
            return 0;
        }
        if (SdifFDiscardBytes(file, extra) != extra) return 0;
    }
    // Only an equal version is accepted. The two messages differ only to tell the user which side
    // is older.
    if (file->FileFormatVersion != SdifFormatVersion) {
        char text[160];
        if (file->FileFormatVersion > SdifFormatVersion) {
            std::snprintf(text, sizeof text, "file is in a newer SDIF format version (%d) than the library (%d)",
                          static_cast<int>(file->FileFormatVersion), static_cast<int>(SdifFormatVersion));
        } else {
            std::snprintf(text, sizeof text,
                          "File is in an old SDIF format version (%d).  The library (version %d) is not backwards "
                          "compatible.",
                          static_cast<int>(file->FileFormatVersion), static_cast<int>(SdifFormatVersion));
        }
        SDIF_REPORT(file, SDIF_ERR_FORMAT_VERSION, text);
        return 0;
    }
    return SdifGeneralHeaderSize;
}

// LastSignature must already hold the frame's signature. Each field group is read only if the one
// before it was complete, so the count shows exactly where a cut file stopped.
std::size_t SdifFReadFrameHead(SdifFile* file) {
    file->ChunkStart = std::max<std::int64_t>(position_of(file) - 4, 0);
    FrameHeader* h = SdifFileSetFrameSignature(file, file->LastSignature);
    if (h == nullptr) return 0;
    std::size_t count = 4 * SdifFReadSwapped4(file, &h->Size, 1);
    if (count == 4) count += 8 * SdifFReadSwapped8(file, &h->Time, 1);
    if (count == 12) {
        std::int32_t values[2] = {h->NumID, static_cast<std::int32_t>(h->NbMatrix)};
        const std::size_t got = SdifFReadSwapped4(file, values, 2);
        h->NumID = values[0];
        // NbMatrix changes only when both values arrived, so that a cut head does not set a matrix
        // count that was never read.
        if (got == 2) h->NbMatrix = static_cast<std::uint32_t>(values[1]);
        count += 4 * got;
    }
    if (count < SdifFrameHeaderSize - 4) return count;
    // A missing frame type does not change the returned count, so a caller can still skip the body
    // by its size. The record of matrices seen is reset here because it applies to one frame at a
    // time.
    file->CurrFrameType = SdifRequireFrameType(file, h->Signature);
    if (file->CurrFrameType != nullptr) SdifFileResetSeenMatrices(file);
    return count;
}

// Returns a zero-terminated buffer that the caller must free, or null when memory runs out. The
// read count is set in either case, so the caller can still account for the stream's position.
char* SdifFReadMatrixBytes(SdifFile* file, std::uint64_t* read) {
    *read = 0;
    const MatrixHeader* h = file->CurrMatrixHeader;
    const std::uint64_t n = h ? SdifMatrixDataBytes(h->DataWidth, h->Rows, h->Columns) : 0;
    std::unique_ptr<char, SdifFreeDeleter> data(
        static_cast<char*>(SdifMalloc(std::min<std::uint64_t>(n, kDataPiece) + 1)));
    std::uint64_t capacity = std::min<std::uint64_t>(n, kDataPiece);
    if (!data) {
        SDIF_REPORT(file, SDIF_ERR_ALLOCATION, "Text matrix allocation");
        return nullptr;
    }
    std::uint64_t done = 0;
    while (done < n) {
        const std::uint64_t piece = std::min<std::uint64_t>(n - done, kDataPiece);
        if (done + piece > capacity) {
            // Doubles the buffer but not beyond the declared size. For 200000 bytes the capacity
            // goes 65536, 131072, 200000; the byte for the terminating zero is added on top at
            // each allocation.
            capacity = std::min(n, std::max(capacity * 2, done + piece));
            auto* grown = static_cast<char*>(SdifRealloc(data.get(), capacity + 1));
            // A failed realloc leaves the old block alone, and data still owns it and frees it on
            // return.
            if (grown == nullptr) {
                *read = done;
                SDIF_REPORT(file, SDIF_ERR_ALLOCATION, "Text matrix allocation");
                return nullptr;
            }
            // The old pointer is no longer valid after a successful realloc, so it must be let go
            // without being freed before the new one is taken.
            data.release();
            data.reset(grown);
        }
        const std::size_t got = SdifFReadBlock(file, data.get() + done, 1, piece);
        done += got;
        // A short read ends the loop but not the function; the bytes that arrived are terminated
        // and returned.
        if (got < piece) break;
    }
    data.get()[done] = '\0';
    *read = done;
    return data.release();
}

// The result counts bytes taken from the file, even when the text could not be kept. The data is
// handed over as a C string without its length, so the string's growth says nothing about the
// bytes read.
std::size_t SdifFReadTextBlock(SdifFile* file, SdifString* text) {
    std::uint64_t read = 0;
    std::unique_ptr<char, SdifFreeDeleter> data(SdifFReadMatrixBytes(file, &read));
    if (data) SdifStringAppendText(text, data.get());
    return read;
}

std::size_t SdifFReadTextMatrix(SdifFile* file, SdifString* text) {
    const std::size_t head = SdifFReadMatrixHead(file);
    if (head < SdifMatrixHeaderSize) return head;
    const std::size_t block = SdifFReadTextBlock(file, text);
    // The padding follows from the bytes really read and must be consumed here, or the next head
    // would be read from the wrong place.
    return head + block + SdifFSkipPadding(file, SdifFPadBytes(file, head + block));
}

// Fills CurrOneRow, whose type and length must have been set before. Multi-byte types go through
// readers that fix the byte order; the result is in bytes, counting whole values only.
std::size_t SdifFReadRow(SdifFile* file) {
    OneRow* row = file->CurrOneRow;
    if (row == nullptr) return 0;
    std::size_t (*read)(SdifFile*, void*, std::size_t) = SdifFReadBytes;
    std::uint32_t width = 1;
    switch (row->RowType) {
        case eFloat4:
        case eInt4:
        case eUInt4: read = SdifFReadSwapped4, width = 4; break;
        case eFloat8: read = SdifFReadSwapped8, width = 8; break;
        case eInt1:
        case eUInt1:
        case eText: break;
        case eInt2:
        case eUInt2: read = SdifFReadSwapped2, width = 2; break;
        default: {
            // Read by the code's width as raw bytes, so that the file stays in step.
            char text[64];
            std::snprintf(text, sizeof text, "OneRow 0x%04x", row->RowType);
            SDIF_REPORT(file, SDIF_ERR_DATA_TYPE_UNSUPPORTED, text);
            width = SdifDataTypeWidth(row->RowType);
            // Null stands for the raw path in the loop below, where no byte order is corrected.
            read = nullptr;
            break;
        }
    }
    // A type code without a width cannot be stepped through and would divide by zero on the next
    // line.
    if (width == 0) return 0;
    // For 8-byte values this gives 131072 per step. The lower limit of 1 keeps the loop moving
    // even for a width larger than the step.
    const std::uint64_t perPiece = std::max<std::uint64_t>(kRowPiece / width, 1);
    std::uint64_t done = 0;
    while (done < row->RowLength) {
        const std::uint64_t piece = std::min<std::uint64_t>(row->RowLength - done, perPiece);
        if (!SdifOneRowReserve(row, (done + piece) * width)) break;
        // Taken anew in each round, because reserving more room may have moved the row's data.
        char* at = static_cast<char*>(row->Data) + done * width;
        const std::size_t got = read ? read(file, at, piece) : SdifFReadBytes(file, at, piece * width) / width;
        done += got;
        if (got < piece) break;
    }
    return done * width;
}

// Works from the matrix header alone and needs no row buffer. The product is formed in 64 bits so
// that a large column count does not overflow.
std::size_t SdifFSkipRow(SdifFile* file) {
    const MatrixHeader* h = file->CurrMatrixHeader;
    return h ? SdifFSkipBytes(file, std::uint64_t(SdifDataTypeWidth(h->DataWidth)) * h->Columns) : 0;
}

std::size_t SdifFSkipMatrixBlock(SdifFile* file) {
    const MatrixHeader* h = file->CurrMatrixHeader;
    if (h == nullptr) return 0;
    const std::uint64_t n = SdifMatrixDataBytes(h->DataWidth, h->Rows, h->Columns);
    // The padding is part of the block, so the stream then stands at the next matrix head or
    // frame.
    return SdifFSkipBytes(file, n + SdifPadBytes(n));
}

// A frame of unknown size is walked matrix by matrix, since only the matrix heads tell how far to
// go. Otherwise one skip passes the whole body. A result of 0 means either a reported failure or a
// body without bytes.
std::size_t SdifFSkipFrameBody(SdifFile* file) {
    const FrameHeader* f = file->CurrFrameHeader;
    if (f == nullptr) return 0;
    char text[128];
    if (f->Size == SdifUnknownSize) {
        std::size_t total = 0;
        for (std::uint32_t i = 0; i < f->NbMatrix; ++i) {
            const std::size_t head = SdifFReadMatrixHead(file);
            if (head == 0) {
                std::snprintf(text, sizeof text, "Skip Matrix %d in FrameData %s ID:%u T:%s\n", static_cast<int>(i),
                              SdifSignatureAsText(f->Signature), static_cast<unsigned>(f->NumID),
                              TimeText(f->Time).text);
                SDIF_REPORT(file, SDIF_ERR_END_OF_FILE, text);
                return 0;
            }
            total += head + SdifFSkipMatrixBlock(file);
        }
        return total;
    }
    // Size includes the part of the frame header that follows it, already read by now, so that
    // part is taken off. The condition keeps a too small size from wrapping to a huge skip; such a
    // frame is then reported below.
    const std::uint64_t n = f->Size >= SdifFrameHeaderFixedSize() ? f->Size - SdifFrameHeaderFixedSize() : 0;
    if (f->Size < SdifFrameHeaderFixedSize() || SdifFSkipBytes(file, n) != n) {
        std::snprintf(text, sizeof text, "Skip  FrameData %s ID:%u T:%s\n", SdifSignatureAsText(f->Signature),
                      static_cast<unsigned>(f->NumID), TimeText(f->Time).text);
        SDIF_REPORT(file, SDIF_ERR_END_OF_FILE, text);
        return 0;
    }
    return n;
}

// Tells whether n more bytes exist without consuming any. Unknown is an answer of its own: callers
// go on and let the read or seek decide.
SdifRoom SdifFRoomFor(SdifFile* file, std::uint64_t n) {
    std::FILE* stream = file->BinaryStream;
    if (file->IsRealFile != 1 || stream == nullptr || SdifIsStdStream(stream)) return SdifRoom::Unknown;
    const std::int64_t at = SdifFTell(stream);
    if (at < 0) return SdifRoom::Unknown;
    const auto needed = static_cast<std::uint64_t>(at) + n;
    // The end found earlier saves two seeks for most checks. At position 100 with 50 bytes wanted
    // and a known end of 120, 150 lies beyond it and the file is measured again.
    if (n == 0 || needed <= static_cast<std::uint64_t>(std::max<std::int64_t>(file->KnownEnd, 0))) {
        return SdifRoom::Enough;
    }
    // Measured again before refusing: the file may have grown since.
    if (SdifFSeek(stream, 0, SEEK_END) != 0) return SdifRoom::Unknown;
    const std::int64_t end = SdifFTell(stream);
    // Goes back before any result is looked at, so the stream keeps its position even when the end
    // could not be told.
    SdifFSeek(stream, at, SEEK_SET);
    if (end < 0) return SdifRoom::Unknown;
    file->KnownEnd = std::max(file->KnownEnd, end);
    return needed <= static_cast<std::uint64_t>(end) ? SdifRoom::Enough : SdifRoom::Short;
}

// The room is checked first because seeking beyond the end of a regular file succeeds, and a cut
// file would look complete. When the room is too short nothing is skipped and 0 is returned.
std::size_t SdifFSkipBytes(SdifFile* file, std::uint64_t n) {
    if (n == 0) return 0;
    std::FILE* stream = file->BinaryStream;
    if (file->IsRealFile != 1 || stream == nullptr) return SdifFDiscardBytes(file, n);
    const SdifRoom room = SdifFRoomFor(file, n);
    if (room == SdifRoom::Short) return 0;
    // Cleared so that the test below sees only an error set by this seek and not one left from an
    // earlier call.
    errno = 0;
    if (SdifFSeek(stream, static_cast<std::int64_t>(n), SEEK_CUR) == 0) return n;
    // ESPIPE means that the stream is a pipe or similar; its bytes can still be passed by reading
    // them. Other seek errors give 0.
    if (room == SdifRoom::Unknown && errno == ESPIPE) return SdifFDiscardBytes(file, n);
    return 0;
}

// Moves forward by reading into a scratch buffer, which also works where seeking does not. Fewer
// than n bytes returned means that the stream ended or failed.
std::size_t SdifFDiscardBytes(SdifFile* file, std::uint64_t n) {
    unsigned char scratch[kDiscardPiece];
    std::uint64_t done = 0;
    while (done < n) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, kDiscardPiece));
        const std::size_t got = SdifFReadBlock(file, scratch, 1, piece);
        done += got;
        if (got < piece) break;  // the short read has been reported
    }
    return done;
}

// The count includes the 4 bytes of every signature as well as the chunks. On return at a data
// frame its signature is already consumed and waits in LastSignature, so the next step must be
// SdifFReadFrameHead and not another signature read.
std::size_t SdifFReadTextChunks(SdifFile* file) {
    std::size_t count = 0;
    while (SdifFReadChunkSignature(file, &count) != SdifTextEndOfFile) {
        switch (file->LastSignature) {
            case e1NVT:
                // The new table is appended before the chunk is read, so that each chunk's
                // name-value pairs have a table of their own to go into.
                SdifNameValuesLAppendTable(file->NameValues, SdifNameValueReadID);
                count += SdifFReadNVTChunk(file);
                break;
            case e1TYP: count += SdifFReadTypeChunk(file); break;
            case e1IDS: count += SdifFReadStreamChunk(file); break;
            default: return count;  // the first data frame
        }
    }
    return count;
}

// The body reader handles all that follows the frame head; read_chunk only checks the total
// against the declared size.
std::size_t SdifFReadNVTChunk(SdifFile* file) { return read_chunk(file, "1NVT", SdifReadNameValueChunk); }

std::size_t SdifFReadTypeChunk(SdifFile* file) {
    // The matrix count decides between the two readers: text from the first matrix, or the brace
    // form straight from the binary stream, which the selector 's' names.
    return read_chunk(file, "1TYP", [](SdifFile* f) {
        return read_text_chunk_body(f, SdifParseTypeText, [](SdifFile* g) { return SdifReadTypeChunk(g, 's'); });
    });
}

std::size_t SdifFReadStreamChunk(SdifFile* file) {
    return read_chunk(file, "1IDS", [](SdifFile* f) {
        return read_text_chunk_body(f, SdifParseStreamIDText,
                                    [](SdifFile* g) { return SdifReadStreamIDChunk(g, 's'); });
    });
}

}  // namespace sdif
