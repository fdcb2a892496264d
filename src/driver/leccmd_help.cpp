// The help printer: the heading, then the usage summary for a plain "-h".
#include <cstring>

#include "driver/langmessages.h"
#include "driver/leccmd.h"
#include "driver/outcallbacks.h"

void print_help(const char* /*programPath*/, const char* topic) {
    print_version_banner();
    if (!topic || std::strlen(topic) <= 2) print_info("\n%s\n", lang_getmessage("leccmd:usagehelp"));
}
