/*
 * Looks up matrix and frame types for readers and checks what they have read, turning failures
 * into reports against the file. A type is sought in the file's own table first, then among the
 * predefined types, from which an entry is added to the file's table. The remaining checks look at
 * the file's current headers, at a type's Open flag, or at characters just scanned. They format a
 * message and return a result, leaving it to the caller to skip input or give up.
 */
#include "PELMAR_SDIF/pelmar/SdifTest.h"

#include <cstdio>

#include "PELMAR_SDIF/pelmar/SdifErrMess.h"
#include "PELMAR_SDIF/pelmar/SdifFileStruct.h"
#include "PELMAR_SDIF/pelmar/SdifFrameType.h"
#include "PELMAR_SDIF/pelmar/SdifGlobals.h"
#include "PELMAR_SDIF/pelmar/SdifMatrixType.h"
#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"

namespace sdif {

namespace {

constexpr std::size_t kTextSize = 1024;  // report texts are cut there

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void report_undefined(SdifFile* file, const char* format, SdifSignature signature) {
    char text[kTextSize];
    std::snprintf(text, sizeof text, format, SdifSignatureAsText(signature), static_cast<unsigned>(signature));
    SDIF_REPORT(file, SDIF_ERR_UNDEFINED, text);
}

}  // namespace

SdifMatrixType* SdifPredefinedMatrixType(SdifSignature signature) {
    // Without a loaded predefined file there are no predefined types, and the lookup simply finds
    // nothing.
    return SdifPredefinedFile ? SdifTypeTableFind<SdifMatrixType>(SdifPredefinedFile->MatrixTypesTable, signature)
                              : nullptr;
}

SdifFrameType* SdifPredefinedFrameType(SdifSignature signature) {
    return SdifPredefinedFile ? SdifTypeTableFind<SdifFrameType>(SdifPredefinedFile->FrameTypesTable, signature)
                              : nullptr;
}

SdifMatrixType* SdifRequireMatrixType(SdifFile* file, SdifSignature signature) {
    // An empty signature has no text worth printing, so it gets its own message before either
    // table is searched.
    if (signature == 0) {
        SDIF_REPORT(file, SDIF_ERR_UNDEFINED, "Empty Signature for Matrix Type");
        return nullptr;
    }
    if (auto* type = SdifTypeTableFind<SdifMatrixType>(file->MatrixTypesTable, signature)) return type;
    if (SdifMatrixType* predefined = SdifPredefinedMatrixType(signature)) {
        SdifMatrixType* type = SdifNewMatrixType(signature, predefined);
        // Once added, the type is found by the first lookup above, so the predefined table is
        // consulted at most once per signature unless creating or adding the type fails.
        return type ? SdifTypeTableAdd(file->MatrixTypesTable, type) : nullptr;
    }
    report_undefined(file, "Matrix Type : '%s' (0x%08x)", signature);
    return nullptr;
}

SdifFrameType* SdifRequireFrameType(SdifFile* file, SdifSignature signature) {
    if (auto* type = SdifTypeTableFind<SdifFrameType>(file->FrameTypesTable, signature)) return type;
    if (SdifFrameType* predefined = SdifPredefinedFrameType(signature)) {
        SdifFrameType* type = SdifNewFrameType(signature, predefined);
        return type ? SdifTypeTableAdd(file->FrameTypesTable, type) : nullptr;
    }
    report_undefined(file, "Frame Type '%s' (0x%08x)", signature);
    return nullptr;
}

bool SdifCheckMatrixInFrame(SdifFile* file) {
    // Without a current frame type or matrix header there is nothing to compare, so no warning is
    // given.
    if (file->CurrFrameType == nullptr || file->CurrMatrixHeader == nullptr) return true;
    const SdifSignature matrix = file->CurrMatrixHeader->Signature;
    if (SdifFrameTypeFindComponent(file->CurrFrameType, matrix) == nullptr) {
        SDIF_REPORT(file, SDIF_ERR_MATRIX_NOT_IN_FRAME, SdifSignatureAsText(matrix));
    }
    return true;
}

bool SdifCheckDataType(SdifFile* file) {
    // With no current matrix header, the check is made for eFloat4 instead.
    const std::uint32_t type = file->CurrMatrixHeader ? file->CurrMatrixHeader->DataWidth : eFloat4;
    if (SdifDataTypeHandled(type)) return true;
    // The header keeps its code: the matrix is skipped by its true width, so the file stays in step.
    char text[kTextSize];
    std::snprintf(text, sizeof text, " 0x%04x", type);
    SDIF_REPORT(file, SDIF_ERR_DATA_TYPE_UNSUPPORTED, text);
    return false;
}

bool SdifCheckMatrixTypeOpen(SdifFile* file, const SdifMatrixType* type) {
    if (type->Open) return true;
    char text[kTextSize];
    std::snprintf(text, sizeof text, "Matrix Type '%s' ", SdifSignatureAsText(type->Signature));
    SDIF_REPORT(file, SDIF_ERR_ALREADY_COMPLETED, text);
    return false;
}

bool SdifCheckFrameTypeOpen(SdifFile* file, const SdifFrameType* type) {
    // A type that is no longer open has been completed, so a caller about to extend it must stop
    // on false.
    if (type->Open) return true;
    char text[kTextSize];
    std::snprintf(text, sizeof text, "Frame Type '%s' ", SdifSignatureAsText(type->Signature));
    SDIF_REPORT(file, SDIF_ERR_ALREADY_COMPLETED, text);
    return false;
}

bool SdifCheckSignatureRead(SdifFile* file, int last, SdifSignature signature, const char* what) {
    // Tested first, because a signature of 0 would also fail the low-byte test below and get the
    // less helpful message.
    if (signature == 0) {
        SDIF_REPORT(file, SDIF_ERR_BAD_STRING,
                    "Empty Signature (probably there are two consecutive reserved characters ,;{}: )");
        return false;
    }
    // The low byte holds the fourth character, so a zero there means the signature is too short:
    // "ABC" gives 0x41424300. A reserved character or white space in last shows that the reader
    // was stopped before it had four characters.
    if (SdifReservedCharTest(last) || is_space(last) || (signature & 0xFF) == 0) {
        char text[kTextSize];
        std::snprintf(text, sizeof text, "%s Invalid character in signature : '%s'. Last char read : '%c' (hex: %x)",
                      what, SdifSignatureAsText(signature), last, static_cast<unsigned>(last));
        SDIF_REPORT(file, SDIF_ERR_BAD_STRING, text);
        return false;
    }
    return true;
}

bool SdifCheckCharRead(SdifFile* file, int read, int expected, const char* token, bool tokenMustBeEmpty,
                       const char* what) {
    // The right character is not enough when the token must be empty: for the opening brace of a
    // stream ID chunk, "{" passes but "x{" fails with token "x". Otherwise the token only serves
    // the message, and a null token counts as empty.
    if (read == expected && !(tokenMustBeEmpty && token != nullptr && token[0] != '\0')) return true;
    char text[kTextSize];
    std::snprintf(text, sizeof text, "In %s, Attempt to read '%c' (%d): actually read '%s%c' (%d) ", what, expected,
                  expected, token ? token : "", read, read);
    SDIF_REPORT(file, SDIF_ERR_SYNTAX, text);
    return false;
}

}  // namespace sdif
