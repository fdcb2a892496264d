#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "runtime/langmessages.h"
#include "runtime/outcallbacks.h"

namespace {

// The build year: the first of up to four blank-separated words of the date above 2000.
int buildYear(const char* date) {
    std::istringstream words(date);
    std::string word;
    for (int i = 0; i < 4 && words >> word; ++i) {
        int value = std::atoi(word.c_str());
        if (value > 2000) return value;
    }
    return 0;
}

}  // namespace

// The compiler's date and time of this file, which follows SOURCE_DATE_EPOCH when it is set.
const char* get_build_date() { return __DATE__ " " __TIME__; }

void print_version_banner() {
    const std::string equals(70, '='), dashes(70, '-');
    char sfVersion[256] = "";
    sf_command(nullptr, SFC_GET_LIB_VERSION, sfVersion, sizeof sfVersion);
    print_info("\n");
    print_info("%s\n", equals.c_str());
    print_info("Korvane phase vocoder, (c) 1990-%d the Korvane developers\nversion : ", buildYear(get_build_date()));
    print_info("2.99.94 (%s)\n", get_build_date());
    print_info(" Prec=%s%s\n", "Float", "");
    print_info("%s\n", dashes.c_str());
    print_info("Sound files are read and written with %s,\n", sfVersion);
    print_info("used under the GNU Lesser General Public License (LGPL).\n");
    print_info("%s\n", equals.c_str());
}
