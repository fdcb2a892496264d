// File names with selections: split and parsed, then asked about streams, rows, columns and
// times, and the rows a selection keeps of matrices of 0, 3 and 1,048,576 rows.
#include "PELMAR_SDIF/pelmar/SdifFileStruct.h"
#include "PELMAR_SDIF/pelmar/SdifSelect.h"
#include "fuzz_support.h"
#include "sdif_fuzz_support.h"

namespace {

// The answers are not checked; they are folded into a volatile so that the lookups really run.
void ask(const sdif::SdifSelection* s) {
    volatile bool sink = false;
    for (const sdif::SelectionIndex* index : {&s->streamIndex, &s->rowIndex, &s->columnIndex}) {
        for (std::uint32_t v = 0; v <= 64; ++v) sink = sink ^ sdif::SdifSelectionIndexHas(index, v);
        // Values around the limits: the index's own largest, one past it (which wraps to 0 if
        // Largest is 0xFFFFFFFF), and both sides of SdifSelectionMaxInt.
        for (std::uint32_t v : {index->Largest, index->Largest + 1, std::uint32_t(sdif::SdifSelectionMaxInt),
                                std::uint32_t(sdif::SdifSelectionMaxInt) + 1, 0xFFFFFFFFu})
            sink = sink ^ sdif::SdifSelectionIndexHas(index, v);
    }
    for (double t : {-1.0, 0.0, 0.001, 0.01, 0.015, 1.0, 1e300})
        sink = sink ^ sdif::SdifSelectionHasTime(s->time, t);
}

void count_rows(sdif::SdifFile* file) {
    volatile std::uint32_t sink = 0;
    sdif::MatrixHeader header{sdif::SdifSignatureFromString("1FQ0"), 4, 0, 1};
    // The file only borrows this local header, so the changes made in the loop are seen through
    // the pointer without setting it again.
    file->CurrMatrixHeader = &header;
    for (std::uint32_t rows : {0u, 3u, 1048576u}) {
        header.Rows = rows;
        // The 3-row matrix gets 5 columns, the other two get 1, so column selections meet two
        // widths.
        header.Columns = rows == 3 ? 5 : 1;
        sink = sink + sdif::SdifSelectionRowCount(file) + sdif::SdifSelectionColumnCount(file);
    }
    file->CurrMatrixHeader = nullptr;  // not the file's to free
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    krvfuzz::sdif_setup();
    sdif::SdifErrorPrintingOff();
    const std::string name = krvfuzz::as_text(data, size);
    if (sdif::SdifSelection* s = sdif::SdifSelectionNew()) {
        sdif::SdifSplitSelectionName(name.c_str(), s);
        ask(s);
        sdif::SdifSelectionFree(s);
    }
    krvfuzz::SdifFilePtr file = krvfuzz::tables_file();
    if (!file || file->Selection == nullptr) return 0;
    // A name with a mark gives the text two characters past the mark's start; a name without one
    // is used whole as the selection.
    const char* mark = sdif::SdifFindSelectionMark(name.c_str());
    sdif::SdifSelectionReplace(mark ? mark + 2 : name.c_str(), file->Selection);
    ask(file->Selection);
    // Must follow the replacement above, so that the counts are taken with the input's selection
    // in the file.
    count_rows(file.get());
    return 0;
}
