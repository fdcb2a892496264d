// The time-varying parameter reader of the filter base: two records around the frame time,
// reading ahead as time advances, and a seek-back index of record positions for inputs whose
// time may run backwards.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "PELMAR_SDIF/pelmar/sdifentity.h"
#include "modules/filters/filtre.h"
#include "platform/system.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"

// Reads the first record and leaves both records ready for interpolation. The index is filled only
// while it is empty, so a restart after a rewind adds no second set of marks. The position is
// taken before the read because a mark must point to the start of its record.
int Module_Filtre::fct_init() {
    const bool doMark = markIndex.empty() && seekable && seekBack;
    int64_t position = doMark && !sdifParams ? fct_tell() : -1;
    prevTime = kBeforeAllTimes;
    if (fct_read() == -1)
        throw krv::ParameterFileError("Module_Filtre::fct_init\n", lang_getmessage("filtre:fileempty"), -1);
    if (doMark && !sdifParams) fct_mark(position, nextTime);
    firstTime = nextTime;
    // With a first record after time 0, both sides hold it and prevTime goes back before all
    // times, so earlier frames see constant parameters. With one at or before 0, the second record
    // is read too.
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
    // Without extrapolation nothing holds before the first record: with firstTime 2.0, a frame at
    // 1.5 returns false. A negative time counts as 0, so a record at 0 already serves it.
    if (!extrapolate && firstTime > std::max(t, 0.0)) return false;

    if (t < prevTime) {
        if (!seekable || !seekBack) fatal_error(lang_getmessage("filtre:cantseek"), paramFile ? paramFile : "");
        if (sdifParams) {
            fct_seek(0, t);
            fct_init();
        } else {
            // Searching from the back finds the latest usable mark: with marks at 0, 1 and 2 and a
            // time of 1.5 it is the one at 1.
            auto mark = std::find_if(markIndex.rbegin(), markIndex.rend(),
                                     [t](const FiltreMark& entry) { return entry.time <= t; });
            if (mark == markIndex.rend()) {
                fct_seek(0, t);
                fct_init();
            } else {
                const FiltreMark entry = *mark;
                fct_seek(entry.position, entry.time);
                // prevTime is lowered before the read, as a reader may reject a record that lies
                // before it.
                prevTime = entry.time;
                fct_read();
            }
        }
        paramEnd = false;
    }

    // Shifts records along until nextTime lies after t. Records at 0, 1, 2 and 3 with t at 2.5 end
    // with 2 as previous and 3 as next.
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
                // Both sides now hold the last record, so any nextTime after curTime gives its
                // values unchanged.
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
    if (paramStream) return krv::platform::stream_seek(paramStream, position);
    if (!sdifParams || !sdifFile) return false;
    // Without a frame directory the file can only go back to its start.
    if (position <= 0 || !sdifFile->FrameDirEnabled()) return sdifFile->Rewind() != 0;
    // Walk the frame directory from the frame last read towards the wanted position, in one
    // direction only, so that a position between two entries ends the walk.
    Pelmar::SDIFEntity::FRIterator entry = sdifFile->CurrentPos();
    const Pelmar::SDIFEntity::FRIterator end = sdifFile->end();
    const uint64_t wanted = static_cast<uint64_t>(position);
    const bool forward = entry == end || entry.GetLocation().GetPosition() < wanted;
    while (entry != end) {
        const uint64_t at = entry.GetLocation().GetPosition();
        if (at == wanted) return entry.GotoPos() != 0;
        if ((at < wanted) != forward) break;
        if (forward)
            ++entry;
        else
            --entry;
    }
    return sdifFile->Rewind() != 0;
}

int64_t Module_Filtre::fct_tell() {
    if (!paramStream) return 0;
    return krv::platform::stream_tell(paramStream);
}

// Records read again after a seek back lie before the last mark and are dropped. This keeps the
// times ascending, which the search in fct_update() relies on.
void Module_Filtre::fct_mark(int64_t position, double time) {
    if (!paramStream) return;
    if (markIndex.empty() || time >= markIndex.back().time) markIndex.push_back({position, time});
}
