/*
 * Describes the run in the name-value table of the shared SDIF file, then opens that file for
 * writing. The table is handed over before the opening, and the header's template fits a writer's
 * type declarations between the two steps. Both steps reach the file through mSdifOut, so the
 * writer must be attached first.
 */
#include "modules/odata/ocanal-data_open.h"

#include <cstdio>
#include <string>

#include "modules/odata/ocanal-data.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

void add_run_entries(Ocanal_Data& writer) {
    Pelmar::SDIFEntity& file = writer.mSdifOut.file();
    writer.mNameValues.AddValue("NumChannels", std::to_string(writer.mGlobals->mNumChannels));
    writer.mNameValues.AddValue("Soundfile", writer.mSoundFile);
    char rate[64];
    std::snprintf(rate, sizeof rate, "%f", static_cast<double>(writer.mSampleRate));
    writer.mNameValues.AddValue("SampleRate", rate);
    writer.mNameValues.AddValue("Command", writer.mCommandLine);
    file.AddNVT(writer.mNameValues);
}

void open_shared_file(Ocanal_Data& writer) {
    bool opened = false;
    try {
        opened = writer.mSdifOut.file().OpenWrite(writer.mOutName) != 0;
    } catch (const krv_internal::SDIFFileOpeningWarning&) {
        // Reported below as the open error.
    }
    // A zero return and the thrown opening warning both leave opened false and end in this one
    // report.
    if (!opened) {
        std::string text;
        format_string(text, lang_getmessage("ocanal-data:openerror"), writer.mOutName.c_str());
        fatal_error("\n*** ERROR: %s\n", text.c_str());
    }
}

void add_entries_and_open(Ocanal_Data& writer) {
    add_run_entries(writer);
    open_shared_file(writer);
}
