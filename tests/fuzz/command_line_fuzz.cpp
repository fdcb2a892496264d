// The command line: the input cut at NUL bytes into arguments, read by the option parser and
// the consistency checks into a fresh settings object; failures are caught as the driver does.
#include <exception>
#include <string>
#include <vector>

#include "driver/checkpar.h"
#include "driver/leccmd.h"
#include "runtime/outcallbacks.h"
#include "runtime/settings/globals.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> parts{"korvane"};
    std::string part;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            parts.push_back(part);
            part.clear();
        } else {
            part += char(data[i]);
        }
    }
    if (!part.empty()) parts.push_back(part);
    if (parts.size() > 64) return 0;
    std::vector<const char*> argv;
    for (const std::string& p : parts) argv.push_back(p.c_str());
    try {
        Globals settings;
        if (leccmd_parse(int(argv.size()), argv.data(), settings, false) == 0) checkpar(settings);
    } catch (const std::exception&) {  // refused with a message, as the program refuses it
    }
    return 0;
}
