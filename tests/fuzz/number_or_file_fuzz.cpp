// Options that take a number or a break-point file: the first byte picks the option letter; the
// rest is the number text, or, when it does not read as a number, the content of a file whose
// name is given instead (never a name taken from the input, which could name any file).
#include <cctype>
#include <exception>
#include <string>

#include "driver/leccmd.h"
#include "fuzz_support.h"
#include "runtime/settings/globals.h"

namespace {

bool reads_as_number(const std::string& text) {
    auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    return !text.empty() && (digit(text[0]) || ((text[0] == '-' || text[0] == '.') && text.size() > 1 && digit(text[1])));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char kLetters[] = "DHhkeXxYyqgZ";  // Z: a letter no option uses
    if (size < 1) return 0;
    const char letter = kLetters[data[0] % (sizeof kLetters - 1)];
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string text = rest.substr(0, rest.find('\0'));
    try {
        Globals settings;
        if (reads_as_number(text)) {
            fileornumber(text.c_str(), letter, settings);
        } else {
            krvfuzz::InputFile file(data + 1, size - 1);
            fileornumber(file.path(), letter, settings);
        }
    } catch (const std::exception&) {  // refused with a message, as the program refuses it
    }
    return 0;
}
