// Readers of type declarations, in their two forms: the brace form of a text stream (a types file,
// or a 1TYP frame without matrices) and the text form of an SdifString (a 1TYP text matrix, the
// built-in types, a writer's own declarations).
//
//   1MTD <sig> { column, column }
//   1FTD <sig> { <matrix sig> name; <matrix sig> name; }
//
// The brace form puts the whole list between "{" and "}"; the end of the input ends a list or a
// frame type as its closing brace would. Tokens are read into 1024-byte buffers.
#pragma once

#include <cstddef>
#include <cstdio>

#include "PELMAR_SDIF/pelmar/SdifFormat.h"

namespace sdif {

struct SdifFile;
struct SdifString;

constexpr std::size_t SdifTokenBufferSize = 1024;

// One component of a frame type declaration as read.
struct SdifComponentDecl {
    SdifSignature MatrixSignature;
    char Name[SdifTokenBufferSize];
    bool Complete;  // signature and name read; the component is added when its matrix type exists
};

// Brace form from the stream that the selector names ('t' types text, 's' binary stream).
// Returns the characters consumed.
std::size_t SdifReadTypeChunk(SdifFile* file, char selector);
std::size_t SdifReadMatrixTypeDecl(SdifFile* file, std::FILE* stream);
std::size_t SdifReadFrameTypeDecl(SdifFile* file, std::FILE* stream);
// Returns the character that ended the component; adds the characters consumed to the counter.
int SdifReadComponentDecl(SdifFile* file, std::FILE* stream, SdifComponentDecl* component, std::size_t* counter);

// Text form from the string's read position. Returns 0.
std::size_t SdifParseTypeText(SdifFile* file, SdifString* text);
void SdifParseMatrixTypeDecl(SdifFile* file, SdifString* text);
void SdifParseFrameTypeDecl(SdifFile* file, SdifString* text);
int SdifParseComponentDecl(SdifFile* file, SdifString* text, SdifComponentDecl* component);

}  // namespace sdif
