/*
 * Parses matrix and frame type declarations and enters the types in the file's tables. One
 * SdifTextInput wraps either a stream or an SdifString, so the same internal readers serve both
 * forms, and the public functions only choose the source. SdifReadTypeChunk and SdifParseTypeText
 * loop over keywords and pass the same input on to the declaration readers, which keeps position
 * and count continuous. Each scan returns the character that ended it, and that character decides
 * the next step. A type stays open while its declaration is read and is closed at the end of it.
 */
#include "PELMAR_SDIF/pelmar/SdifFGet.h"

#include <algorithm>
#include <cstdio>

#include "PELMAR_SDIF/pelmar/SdifErrMess.h"
#include "PELMAR_SDIF/pelmar/SdifFileStruct.h"
#include "PELMAR_SDIF/pelmar/SdifFrameType.h"
#include "PELMAR_SDIF/pelmar/SdifGlobals.h"
#include "PELMAR_SDIF/pelmar/SdifMatrixType.h"
#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "PELMAR_SDIF/pelmar/SdifString.h"
#include "PELMAR_SDIF/pelmar/SdifTest.h"

namespace sdif {

namespace {

constexpr SdifSignature e1MTD = SdifSignatureConst('1', 'M', 'T', 'D');
constexpr SdifSignature e1FTD = SdifSignatureConst('1', 'F', 'T', 'D');
constexpr std::size_t kTextSize = 1024;

// The file's type of the signature, created (from the predefined type, if any) when absent.
template <class T, class New>
T* declared_type(HashTable* table, SdifSignature signature, T* predefined, New make) {
    // A type already in the table is returned unchanged and make is not called, so an open type is
    // extended and not duplicated.
    if (T* present = SdifTypeTableFind<T>(table, signature)) return present;
    T* type = make(signature, predefined);
    return type ? SdifTypeTableAdd(table, type) : nullptr;
}

// For "1FOO { A, B }" the loop adds A when it meets the comma; B is ended by the brace and is
// added after the loop.
void read_matrix_decl(SdifFile* file, SdifTextInput& in) {
    SdifSignature signature = 0;
    int c = in.ScanSignature(&signature);
    // Nothing was left to read, which is a normal end and not worth a report.
    if (signature == 0 && c == SdifTextEndOfFile) return;
    if (!SdifCheckSignatureRead(file, c, signature, "Matrix")) return;
    SdifMatrixType* type = SdifTypeTableFind<SdifMatrixType>(file->MatrixTypesTable, signature);
    if (type != nullptr && !SdifCheckMatrixTypeOpen(file, type)) {
        // The body of a closed type is still consumed up to its brace, so that the next
        // declaration is read from its start.
        c = in.SkipTo("}:[];");
        SdifCheckCharRead(file, c, '}', "", false, "end of matrix type skiped missing");
        return;
    }
    type = declared_type(file->MatrixTypesTable, signature, SdifPredefinedMatrixType(signature), SdifNewMatrixType);
    if (type == nullptr) return;
    char token[SdifTokenBufferSize];
    c = in.ScanWord(token, sizeof token, SdifReservedChars);
    if (!SdifCheckCharRead(file, c, '{', token, true, "Matrix Type")) return;
    c = in.ScanWord(token, sizeof token, SdifReservedChars);
    while (c == ',') {
        SdifMatrixTypeAddColumn(type, token);
        c = in.ScanWord(token, sizeof token, SdifReservedChars);
    }
    // Any other ending returns here with the type still open; the columns added so far stay in it.
    if (!SdifCheckCharRead(file, c, '}', token, false, "end of matrix type missing")) return;
    // An empty token before the brace is no column, so "{}" gives none and "{ A, }" only A.
    if (token[0] != '\0') SdifMatrixTypeAddColumn(type, token);
    type->Open = 0;
}

// Returns the character that ended the component, which tells the caller whether to go on. The
// fields are reset first because read_frame_decl uses one structure for all its components; a
// stale Complete would add the previous component again.
int read_component(SdifFile* file, SdifTextInput& in, SdifComponentDecl* component) {
    component->MatrixSignature = 0;
    component->Name[0] = '\0';
    component->Complete = false;
    int c = in.ScanSignature(&component->MatrixSignature);
    const SdifSignature signature = component->MatrixSignature;
    // A brace with no signature before it is the normal end of the frame type. With a signature,
    // the name is missing and the component is reported and dropped.
    if (c == '}') {
        if (signature != 0) {
            char text[kTextSize];
            std::snprintf(text, sizeof text, "Incomplete Component : '%s%c'", SdifSignatureAsText(signature), c);
            SDIF_REPORT(file, SDIF_ERR_SYNTAX, text);
        }
        return '}';
    }
    if (signature == 0 && c == SdifTextEndOfFile) return c;
    if (!SdifCheckSignatureRead(file, c, signature, "matrix signature of Component")) return c;
    c = in.ScanWord(component->Name, sizeof component->Name, SdifReservedChars);
    SdifCheckCharRead(file, c, ';', component->Name, false, "Component must be finished by ';'");
    // A name ended by the closing brace, as in "1FOO name }", does not count as complete. Other
    // wrong endings are checked above but the component is kept.
    component->Complete = c != '}';
    return c;
}

void read_frame_decl(SdifFile* file, SdifTextInput& in) {
    SdifSignature signature = 0;
    int c = in.ScanSignature(&signature);
    if (signature == 0 && c == SdifTextEndOfFile) return;
    if (!SdifCheckSignatureRead(file, c, signature, "Frame")) return;
    SdifFrameType* type = SdifTypeTableFind<SdifFrameType>(file->FrameTypesTable, signature);
    if (type != nullptr && !SdifCheckFrameTypeOpen(file, type)) {
        // The semicolon is not among the stop characters here, unlike for a matrix type, because
        // it ends every component and would stop the skip inside the body.
        c = in.SkipTo("}:[]");
        SdifCheckCharRead(file, c, '}', "", false, "end of frame type skiped missing");
        return;
    }
    type = declared_type(file->FrameTypesTable, signature, SdifPredefinedFrameType(signature), SdifNewFrameType);
    if (type == nullptr) return;
    char token[SdifTokenBufferSize];
    c = in.ScanWord(token, sizeof token, SdifReservedChars);
    if (!SdifCheckCharRead(file, c, '{', token, true, "Frame")) return;
    SdifComponentDecl component;
    do {
        c = read_component(file, in, &component);
        // The completeness test comes first, so the matrix type is looked up only for a component
        // that was fully read. One that fails either test is left out and reading goes on with the
        // next.
        if (component.Complete && SdifRequireMatrixType(file, component.MatrixSignature) != nullptr) {
            SdifFrameTypeAddComponent(type, component.MatrixSignature, component.Name);
        }
    } while (c != '}' && c != SdifTextEndOfFile);
    type->Open = 0;  // whatever errors its components had
}

}  // namespace

// The count starts at zero with the new input, so it covers this declaration only and not the
// keyword the caller has read before it.
std::size_t SdifReadMatrixTypeDecl(SdifFile* file, std::FILE* stream) {
    SdifTextInput in{stream};
    read_matrix_decl(file, in);
    return in.Count;
}

std::size_t SdifReadFrameTypeDecl(SdifFile* file, std::FILE* stream) {
    SdifTextInput in{stream};
    read_frame_decl(file, in);
    return in.Count;
}

int SdifReadComponentDecl(SdifFile* file, std::FILE* stream, SdifComponentDecl* component, std::size_t* counter) {
    SdifTextInput in{stream};
    const int c = read_component(file, in, component);
    if (counter != nullptr) *counter += in.Count;
    return c;
}

// The null stream makes the input take its characters from the string.
void SdifParseMatrixTypeDecl(SdifFile* file, SdifString* text) {
    SdifTextInput in{nullptr, text};
    read_matrix_decl(file, in);
}

void SdifParseFrameTypeDecl(SdifFile* file, SdifString* text) {
    SdifTextInput in{nullptr, text};
    read_frame_decl(file, in);
}

int SdifParseComponentDecl(SdifFile* file, SdifString* text, SdifComponentDecl* component) {
    SdifTextInput in{nullptr, text};
    return read_component(file, in, component);
}

std::size_t SdifReadTypeChunk(SdifFile* file, char selector) {
    std::FILE* stream = SdifFileSelectStream(file, selector);
    if (stream == nullptr) return 0;
    if (selector == 's' && SdifErrorStream != nullptr) {
        std::fprintf(SdifErrorStream, "*Sdif* %s\n",
                     "Warning, this file uses an intermediate format for the user defined types.  Portablity with "
                     "programs not using the TAVIK SDIF library is not guaranteed.");
    }
    // A second chunk is reported but still read, so its types are added and the stream moves past
    // it.
    if (file->TypeChunkRead) SDIF_REPORT(file, SDIF_ERR_CHUNK_NOT_UNIQUE, SdifSignatureAsText(e1TYP));
    SdifTextInput in{stream};
    char token[SdifTokenBufferSize];
    int c = in.ScanWord(token, sizeof token, SdifReservedChars);
    // Without the opening brace the chunk is not marked as read.
    if (!SdifCheckCharRead(file, c, '{', token, true, "Begin of Types declarations")) return in.Count;
    for (;;) {
        SdifSignature keyword = 0;
        c = in.ScanSignature(&keyword);
        if (c == SdifTextEndOfFile) {
            file->TypeChunkRead = 1;  // the end of the input closes the list
            break;
        }
        // Only a brace that stands alone closes the list. A word directly before it is a syntax
        // error; the loop ends all the same, but the chunk is not marked as read.
        if (c == '}') {
            if (keyword != 0) {
                SDIF_REPORT(file, SDIF_ERR_SYNTAX, SdifSignatureAsText(keyword));
            } else {
                file->TypeChunkRead = 1;
            }
            break;
        }
        if (keyword == e1MTD) {
            read_matrix_decl(file, in);
        } else if (keyword == e1FTD) {
            read_frame_decl(file, in);
        } else {
            char text[kTextSize];
            std::snprintf(text, sizeof text, "Wait '%s' or '%s' : '%s'", "1MTD", "1FTD", SdifSignatureAsText(keyword));
            SDIF_REPORT(file, SDIF_ERR_SYNTAX, text);
            // Skips the whole unknown declaration, so that its contents are not taken for
            // keywords.
            c = in.SkipTo("}:[]");
            SdifCheckCharRead(file, c, '}', "", false, "end of unknown type def skiped missing");
        }
    }
    return in.Count;
}

// There is no enclosing brace in this form, so the loop runs to the end of the string, and a lone
// "}" stops it early. An unknown word is reported without skipping a body; the next word is then
// tried as a keyword.
std::size_t SdifParseTypeText(SdifFile* file, SdifString* text) {
    SdifTextInput in{nullptr, text};
    while (!SdifStringAtEnd(text)) {
        SdifSignature keyword = 0;
        const int c = in.ScanSignature(&keyword);
        if (c == '}' || (keyword == 0 && c == SdifTextEndOfFile)) break;
        if (keyword == e1MTD) {
            read_matrix_decl(file, in);
        } else if (keyword == e1FTD) {
            read_frame_decl(file, in);
        } else {
            // Clamped so that the pointer to the remaining input stays inside the text; at the end
            // it points to an empty rest.
            const std::uint32_t at = std::min(text->ReadPos, text->Length);
            char message[kTextSize];
            std::snprintf(message, sizeof message,
                          "Waiting for signature '%s' or '%s', read '%s' (end char %c=%d) at position %d, \n"
                          "remaining input '%s'",
                          "1MTD", "1FTD", SdifSignatureAsText(keyword), c, c, static_cast<int>(at), text->Text + at);
            SDIF_REPORT(file, SDIF_ERR_SYNTAX, message);
        }
    }
    return 0;
}

}  // namespace sdif
