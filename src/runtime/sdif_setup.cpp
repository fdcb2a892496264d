// In a file of its own, so that the libraries that set up the SDIF library (the f0 estimator)
// do not pull the rest of the driver into their links.
#include "runtime/sdif_setup.h"

#include <mutex>
#include <string>

#include "PELMAR_SDIF/pelmar/SdifErrMess.h"
#include "PELMAR_SDIF/pelmar/sdifexception.h"
#include "runtime/langmessages.h"

int SdifOpeningWarningHandler(std::int32_t tag, std::int32_t level, const char* text, sdif::SdifFile* file,
                              sdif::SdifErrorRecord*, const char* sourceFile, int line) {
    if (level == sdif::eWarning && tag == sdif::SDIF_ERR_FILE_NOT_FOUND)
        throw krv_internal::SDIFFileOpeningWarning(level, text, file, tag, sourceFile, line);
    // Names and signatures from a file must never act as a format.
    print_threadsafe("%s", text ? text : "");
    return 0;
}

void sdif_library_setup() {
    static std::once_flag once;
    std::call_once(once, [] {
        Pelmar::InitLayer(std::string());
        sdif::SdifInstallWarningHandler(SdifOpeningWarningHandler);
    });
}
