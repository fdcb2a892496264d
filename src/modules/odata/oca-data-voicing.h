// The SDIF outputs of voicing (output kind 8: the voiced/unvoiced cut-off frequency of every
// frame) and of the glottal source (kind 10: f0, cut-off frequency and the Rd shape parameter,
// per frame or per glottal closure instant).
#pragma once

#include <deque>

#include "modules/connexion.h"
#include "modules/odata/ocanal-data.h"

class Ocanal_Data_Vuf : public Ocanal_Data {
public:
    static const ClassTag& classTag();

    Ocanal_Data_Vuf(Globals* settings, int channel);

    void* castTo(const ClassTag& tag) override;
    void printParams() override;
    DataFrame* connect(DataFrame* left) override;
    int fct_run() override;
};

class Ocanal_Data_Glottis : public Ocanal_Data {
public:
    static const ClassTag& classTag();

    Ocanal_Data_Glottis(Globals* settings, int channel);

    void* castTo(const ClassTag& tag) override;
    void printParams() override;
    DataFrame* connect(DataFrame* left) override;
    int fct_run() override;
    // The closures still pending, oldest first, before the file is completed.
    void finishOutput() override;

    // One closure candidate into the pending queue; then the candidates older than the horizon
    // move to the final queue.
    void merge(const FrameExtHeader& candidate, double horizon);

    bool mClosureMode = false;
    std::deque<FrameExtHeader> mPending;  // newest at the front
    std::deque<FrameExtHeader> mFinal;    // newest at the front

private:
    void writeFrame(const FrameExtHeader& values, double time);
    void writeFinal();
};

// The writers of one channel; an allocation failure ends the run.
Ocanal_Data_Vuf* new_oca_data_vuf(Globals* settings, int channel);
Ocanal_Data_Glottis* new_oca_data_glottis(Globals* settings, int channel);
