// The break-point filter: templates given as lists of break points over frequency (gain in dB,
// phase, or both), read from a text file or a "BPBINARY" file, optionally with a transparent
// level at which the filter leaves bins untouched.
#pragma once

#include <fstream>

#include "modules/filters/gabarit.h"

class Breakpt_Filtre : public Gabarit_Filtre {
public:
    static constexpr uint32_t kType = 515;

    Breakpt_Filtre(const char* paramFile, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                   int combineMode, bool extrapolate, bool transparent, bool seekBack, Globals* settings, int channel,
                   int track);
    ~Breakpt_Filtre() override;

    void printParams() override;
    void run_ad() override;
    int fct_read() override;
    // Moves the break-point stream to a position fct_tell reported, so that a backward jump
    // re-reads from the marked record.
    bool fct_seek(int64_t position, double time) override;
    int64_t fct_tell() override;
    void fct_mark(int64_t position, double time) override;

    // Each reads from the break-point stream: 1 per value read, -1 at the end of the file, 0 on
    // a value that does not convert.
    int bpReadDouble(double& value);
    int bpReadDoubles2(double& a, double& b);
    int bpReadDoubles3(double& a, double& b, double& c);
    int bpReadFloat(float& value);
    int bpReadInts2(int32_t& a, int32_t& b);

    float transpLevel = 1.0f;  // linear
    std::ifstream bpStream;
    int32_t fileKind = -1;  // 1 "BPBINARY", 0 text

private:
    void openStream();
    void skipComments();
    void checkLineEnd();
    [[noreturn]] void formatError(const char* key);
    bool isTransparent(float amp) const;
    void runTransparent();

    int64_t dataStart = 0;  // the first record's position
};

Module* new_breakpt_filtre(const FilterSpec& spec, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                           int combineMode, bool seekBack, Globals* settings, int channel, int track);
