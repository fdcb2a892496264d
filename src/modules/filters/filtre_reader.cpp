// The time-varying parameter reader of the filter base: two records around the frame time,
// reading ahead as time advances, and a seek-back index of record positions for inputs whose
// time may run backwards.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "driver/krverror.h"
#include "driver/langmessages.h"
#include "modules/filters/filtre.h"
#include "platform/system.h"

int Module_Filtre::fct_init() {
    const bool doMark = markIndex.empty() && seekable && seekBack;
    int64_t position = doMark && !sdifParams ? fct_tell() : -1;
    prevTime = kBeforeAllTimes;
    if (fct_read() == -1)
        throw krv::ParameterFileError("Module_Filtre::fct_init", lang_getmessage("filtre:fileempty"), -1);
    if (doMark && !sdifParams) fct_mark(position, nextTime);
    firstTime = nextTime;
    if (nextTime > 0) {
        fct_copy();
        prevTime = kBeforeAllTimes;
    } else if (nextTime <= 0) {
        fct_copy();
        if (doMark) position = fct_tell();
        // A single record at time <= 0 leaves nextParams as the reader left it.
        fct_read();
        if (doMark && !sdifParams) fct_mark(position, nextTime);
    }
    return 1;
}

bool Module_Filtre::fct_update() {
    const double t = curTime;
    if (t <= 0) prevTime = t;
    if (!extrapolate && firstTime > std::max(t, 0.0)) return false;

    if (t < prevTime) {
        if (!seekable || !seekBack) fatal_error(lang_getmessage("filtre:cantseek"), paramFile ? paramFile : "");
        if (sdifParams) {
            fct_seek(0, t);
            fct_init();
        } else {
            auto mark = std::find_if(markIndex.rbegin(), markIndex.rend(),
                                     [t](const FiltreMark& entry) { return entry.time <= t; });
            if (mark == markIndex.rend()) {
                fct_seek(0, t);
                fct_init();
            } else {
                const FiltreMark entry = *mark;
                fct_seek(entry.position, entry.time);
                prevTime = entry.time;
                fct_read();
            }
        }
        paramEnd = false;
    }

    while (t >= nextTime) {
        if (paramEnd) return extrapolate;
        fct_copy();
        const int64_t position = paramEnd || !seekable || !seekBack || sdifParams ? -1 : fct_tell();
        const int rc = fct_read();
        if (rc == -1)
            paramEnd = true;
        else if (seekable && seekBack)
            fct_mark(position, nextTime);
        if (paramEnd) {
            if (extrapolate) {
                nextTime = curTime + 1.0;
                fct_interpol();
            }
            if (rc == -1) break;
        }
    }
    if (!paramEnd) {
        fct_interpol();
        return true;
    }
    return extrapolate;
}

bool Module_Filtre::fct_seek(int64_t position, double) {
    // The SDIF reader's branch (frame directory) belongs to the SDIF-reading filters.
    if (!paramStream) return false;
    return krv::platform::stream_seek(paramStream, position);
}

int64_t Module_Filtre::fct_tell() {
    if (!paramStream) return 0;
    return krv::platform::stream_tell(paramStream);
}

void Module_Filtre::fct_mark(int64_t position, double time) {
    if (!paramStream) return;
    if (markIndex.empty() || time >= markIndex.back().time) markIndex.push_back({position, time});
}
