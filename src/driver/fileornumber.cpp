// Options that take either a number or the name of a break-point file.
#include <cctype>

#include "driver/leccmd.h"
#include "driver/leccmd_scan.h"
#include "runtime/cnumber.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/brkpoint.h"
#include "runtime/settings/globals.h"

namespace {

// Looks at no more than two characters: "3", "-3", ".5" and also "2nd.txt" count as numbers, while
// "+3" and "-.5" are taken as file names. For an empty text the second character is not read.
bool is_number_text(const char* text) {
    // isdigit is undefined for negative values other than EOF, which a plain char may hold, hence
    // the cast.
    auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    return digit(text[0]) || ((text[0] == '-' || text[0] == '.') && digit(text[1]));
}

// Letters with a break-point slot combine the value with what the slot already holds, so repeated
// options build on each other; X, x, Y, y, q and g overwrite a single setting.
void store_number(const char* text, char letter, Globals& g) {
    const double value = krv::c_atof(text);
    BPFTable& table = g.mBPF;
    ProcessingParams& proc = g.mProc;
    switch (letter) {
        case 'D': table.slots[BPT_DILATION].multiplyConstant(value); break;
        case 'H':
            proc.mTransFlag = true;
            table.slots[BPT_TRANSPOSITION].addConstant(value);
            break;
        case 'h':
            proc.mTransFlag = true;
            table.slots[BPT_TRANSPOSITION_NC].addConstant(value);
            break;
        case 'k':
            proc.mTransFlag = true;
            table.slots[BPT_ENV_TRANSPOSITION].addConstant(value);
            break;
        // One value goes into two slots in opposite directions: 100 is added to the first and
        // subtracted from the second.
        case 'e':
            proc.mTransFlag = true;
            table.slots[BPT_TRANSPOSITION].addConstant(value);
            table.slots[BPT_ENV_TRANSPOSITION].subtractConstant(value);
            break;
        case 'X': proc.mX = leccmd::to_float(value); break;
        case 'x': proc.mX2 = leccmd::to_float(value); break;
        case 'Y': proc.mY = leccmd::to_float(value); break;
        case 'y': proc.mY2 = leccmd::to_float(value); break;
        case 'q': proc.mQ = leccmd::to_float(value); break;
        case 'g': proc.mAmpGain = leccmd::to_float(value); break;
        default: {
            std::string message;
            throw krv::ParameterError("fileornumber::\n",
                                      format_string(message, lang_getmessage("leccmd:unexpectednumber"), text), -1);
        }
    }
}

// Reads the file into the scratch function and combines it with a slot.
void combine_file(BPFTable& table, BPTypeE type, const char* file, void (BPF::*combine)(const BPF&)) {
    // The scratch function belongs to the shared table and is loaded again on each call, so its
    // contents must not be relied on afterwards. For 'e' this means the file is read twice, once
    // per slot.
    BPF& scratch = table.scratch[0];
    scratch.readTextFile(file);
    (table.slots[type].*combine)(scratch);
}

void store_file(const char* text, char letter, Globals& g) {
    BPFTable& table = g.mBPF;
    ProcessingParams& proc = g.mProc;
    switch (letter) {
        case 'D':
            // A name that is empty or starts with a space ends here, before a file is read, and
            // leaves the dilation slot as it is.
            if (text[0] == ' ' || text[0] == '\0') return;
            combine_file(table, BPT_DILATION, text, &BPF::multiply);
            break;
        case 'H':
            proc.mTransFlag = true;
            combine_file(table, BPT_TRANSPOSITION, text, &BPF::add);
            break;
        case 'h':
            proc.mTransFlag = true;
            combine_file(table, BPT_TRANSPOSITION_NC, text, &BPF::add);
            break;
        case 'k':
            proc.mTransFlag = true;
            combine_file(table, BPT_ENV_TRANSPOSITION, text, &BPF::add);
            break;
        case 'e':
            proc.mTransFlag = true;
            combine_file(table, BPT_TRANSPOSITION, text, &BPF::add);
            combine_file(table, BPT_ENV_TRANSPOSITION, text, &BPF::subtract);
            break;
        // From here on only the name is stored; the file is not read in this function.
        case 'X': proc.mXFile = text; break;
        case 'x': proc.mX2File = text; break;
        case 'Y': proc.mYFile = text; break;
        case 'y': proc.mY2File = text; break;
        case 'q': proc.mQFile = text; break;
        case 'g':
            proc.mAmpFile = text;
            g.mAmpFileGiven = 1;
            break;
        // An unknown letter only warns here and changes no setting, whereas store_number throws
        // for it.
        default: print_warning("\n*** WARNING: %s\n", lang_getmessage("leccmd:notstring"));
    }
}

}  // namespace

// The text must not be null, since its first character is read at once.
void fileornumber(const char* text, char letter, Globals& settings) {
    if (is_number_text(text))
        store_number(text, letter, settings);
    else
        store_file(text, letter, settings);
}
