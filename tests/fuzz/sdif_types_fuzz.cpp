// Type declarations: as the text of a 1TYP chunk, and the same text in braces read from a
// stream, each followed by the rendering of what was declared.
#include "PELMAR_SDIF/pelmar/SdifFGet.h"
#include "PELMAR_SDIF/pelmar/SdifFrameType.h"
#include "PELMAR_SDIF/pelmar/SdifMatrixType.h"
#include "fuzz_support.h"
#include "sdif_fuzz_support.h"

namespace {

void render(sdif::SdifFile* file) {
    krvfuzz::SdifStringPtr out(sdif::SdifStringNew());
    if (!out) std::abort();
    sdif::SdifAppendMatrixTypesText(file, out.get());
    sdif::SdifAppendFrameTypesText(file, out.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    krvfuzz::sdif_setup();
    const std::string text = krvfuzz::as_text(data, size);
    krvfuzz::SdifFilePtr parsed = krvfuzz::tables_file();
    if (!parsed) return 0;
    try {
        krvfuzz::SdifStringPtr s = krvfuzz::sdif_string(text);
        sdif::SdifParseTypeText(parsed.get(), s.get());
    } catch (const Pelmar::SDIFException&) {
    }
    try {
        render(parsed.get());
    } catch (const Pelmar::SDIFException&) {
    }

    krvfuzz::MemoryStream memory("{" + text + "}");
    krvfuzz::SdifFilePtr braced = krvfuzz::tables_file();
    if (!braced) return 0;
    braced->TypesTextStream = memory.open();
    try {
        sdif::SdifReadTypeChunk(braced.get(), 't');
    } catch (const Pelmar::SDIFException&) {
    }
    try {
        render(braced.get());
    } catch (const Pelmar::SDIFException&) {
    }
    return 0;
}
