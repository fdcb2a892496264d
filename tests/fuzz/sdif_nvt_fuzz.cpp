// Name-value and stream-ID texts, in the matrix form and in braces from a stream. What the matrix
// form stores, rendered and parsed again, must render the same.
#include <algorithm>
#include <sstream>
#include <vector>

#include "PELMAR_SDIF/pelmar/SdifNameValue.h"
#include "PELMAR_SDIF/pelmar/SdifStreamID.h"
#include "fuzz_support.h"
#include "sdif_fuzz_support.h"

namespace {

// Pairs come out in hash-table order; the comparison is of the sorted lines.
std::vector<std::string> lines(const std::string& text) {
    // Sorting keeps duplicates, so a line lost or doubled by the second parse still shows. A
    // missing newline at the very end makes no difference.
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
}

// Each call works on a new tables file, so nothing stored by the first parse can reach the second.
// On false, rendered is left as it was.
bool parse_pairs(const std::string& text, std::string& rendered) {
    krvfuzz::SdifFilePtr file = krvfuzz::tables_file();
    if (!file) return false;
    try {
        // The parser is given the file and the text but no table, so the table is added to the
        // file's list beforehand.
        sdif::SdifNameValuesLAppendTable(file->NameValues, -3);
        // The parser takes a writable buffer; the copy keeps the caller's text unchanged.
        std::string copy = text;
        sdif::SdifParseNameValueText(file.get(), copy.data());
        krvfuzz::SdifStringPtr out(sdif::SdifStringNew());
        sdif::SdifAppendNameValueText(file.get(), out.get());
        // Text may be null, and a std::string must not be assigned from a null pointer.
        rendered = out->Text ? out->Text : "";
        return true;
    } catch (const Pelmar::SDIFException&) {
        return false;
    }
}

bool parse_streams(const std::string& text, std::string& rendered) {
    krvfuzz::SdifFilePtr file = krvfuzz::tables_file();
    if (!file) return false;
    try {
        krvfuzz::SdifStringPtr s = krvfuzz::sdif_string(text);
        sdif::SdifParseStreamIDText(file.get(), s.get());
        krvfuzz::SdifStringPtr out(sdif::SdifStringNew());
        sdif::SdifAppendStreamIDText(file.get(), out.get());
        rendered = out->Text ? out->Text : "";
        return true;
    } catch (const Pelmar::SDIFException&) {
        return false;
    }
}

// Aborts on a difference, so that the fuzzer keeps the input.
void check_same(const char* what, const std::string& first, const std::string& second) {
    if (lines(first) == lines(second)) return;
    std::fprintf(stderr, "%s: rendering changed after a second parse\n--- first\n%s--- second\n%s", what,
                 first.c_str(), second.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    krvfuzz::sdif_setup();
    const std::string text = krvfuzz::as_text(data, size);
    std::string once, twice;
    // The second parse reads the first one's rendering, not the input, so the check is that a
    // rendering is stable, not that it equals the input. If either parse is refused, nothing is
    // compared.
    if (parse_pairs(text, once) && parse_pairs(once, twice)) check_same("name-value pairs", once, twice);
    if (parse_streams(text, once) && parse_streams(once, twice)) check_same("stream IDs", once, twice);

    // Declared before both files below, so the buffer outlives them. Each open() gives a new
    // stream that starts at the opening brace.
    krvfuzz::MemoryStream memory("{" + text + "}");
    if (krvfuzz::SdifFilePtr file = krvfuzz::tables_file()) {
        file->TypesTextStream = memory.open();
        try {
            sdif::SdifNameValuesLAppendTable(file->NameValues, -3);
            sdif::SdifScanNameValueChunk(file.get());
        } catch (const Pelmar::SDIFException&) {
        }
    }
    // A second file, so that the stream IDs are read without the pairs scanned above, and even if
    // that scan was refused.
    if (krvfuzz::SdifFilePtr file = krvfuzz::tables_file()) {
        file->TypesTextStream = memory.open();
        try {
            sdif::SdifReadStreamIDChunk(file.get(), 't');
        } catch (const Pelmar::SDIFException&) {
        }
    }
    return 0;
}
