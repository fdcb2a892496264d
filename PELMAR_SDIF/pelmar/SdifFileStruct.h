// The records of the SDIF core: the open file with its current frame header, matrix header and
// row buffer. Operations on them live with the readers, writers and the file object; tables of the
// type, name-value, stream-ID and selection layers are held through pointers and built there.
#pragma once

#include <cstdint>
#include <cstdio>

#include "PELMAR_SDIF/pelmar/SdifFormat.h"

namespace sdif {

struct SdifList;
struct HashTable;
struct SdifSignatureTab;
struct SdifErrorList;
// Built by the name-value, stream-ID, selection, type and matrix-data layers.
struct SdifNameValuesL;
struct SdifStreamIDTable;
struct SdifSelection;
struct SdifFrameType;
struct SdifMatrixType;
struct SdifMatrixData;

enum SdifFileModeET : std::int32_t {
    eUnknownFileMode = 0,
    eWriteFile = 1,
    eReadFile = 2,
    eReadWriteFile = 3,
    ePredefinedTypes = 4,  // types only, no binary stream
};

// Field order of the in-memory record; the file order differs (time before stream ID).
struct FrameHeader {
    SdifSignature Signature;
    std::uint32_t Size;
    std::uint32_t NbMatrix;
    std::int32_t NumID;
    double Time;
};

struct MatrixHeader {
    SdifSignature Signature;
    std::uint32_t DataWidth;  // data type code
    std::uint32_t Rows;
    std::uint32_t Columns;
};

constexpr std::uint32_t SdifGranule = 1024;  // bytes per allocation step of a row buffer

struct OneRow {
    std::uint32_t RowType;  // data type code
    std::uint32_t RowLength;
    void* Data;  // owned, NbGranuleAlloc * SdifGranule bytes
    std::uint32_t NbGranuleAlloc;
};

constexpr int SdifErrorLevelCount = 5;
constexpr int SdifCallerIntCapacity = 10;

// Pointers are owned unless said otherwise.
struct SdifFile {
    char* FileName;  // owned by Selection; "" when the name had none
    std::int32_t OpenMode;  // SdifFileModeET
    std::int32_t IsRealFile;  // 0 for the standard streams and the types-only mode
    std::uint32_t FileFormatVersion;
    std::uint32_t FileTypesVersion;
    SdifNameValuesL* NameValues;
    HashTable* MatrixTypesTable;  // integer keys, 127 buckets
    HashTable* FrameTypesTable;  // integer keys, 127 buckets
    SdifStreamIDTable* StreamIDsTable;
    SdifList* TimePositions;
    SdifSelection* Selection;
    std::FILE* BinaryStream;  // none in the types-only mode
    SdifSignature LastSignature;
    FrameHeader* CurrFrameHeader;
    MatrixHeader* CurrMatrixHeader;
    SdifFrameType* CurrFrameType;  // not owned
    SdifMatrixType* CurrMatrixType;  // not owned
    SdifSignatureTab* FrameMatrixSigs;
    OneRow* CurrOneRow;
    SdifMatrixData* CurrMtrxData;
    std::uint32_t ChunkBytes;
    std::int64_t ChunkStart;
    std::uint64_t ErrorPosition;  // byte position last shown in an error report
    std::int16_t TypeChunkRead;
    std::int16_t StreamChunkRead;
    char* TypesTextName;
    std::FILE* TypesTextStream;
    std::uint32_t ErrorCounts[SdifErrorLevelCount];  // indexed by error level
    SdifErrorList* Errors;
    std::uint32_t CallerIntCount;
    std::int32_t CallerInts[SdifCallerIntCapacity];  // kept for callers, never read by the core
    // The end of a named file as last measured (0: not yet), so that a size read from the file is
    // checked against the bytes left without measuring for every matrix.
    std::int64_t KnownEnd;
};

// The types text stream for 't', the binary stream for 's'; any other letter is a programming
// error, printed on the core's message stream, and gives none.
std::FILE* SdifFileSelectStream(SdifFile* file, char letter);

}  // namespace sdif
