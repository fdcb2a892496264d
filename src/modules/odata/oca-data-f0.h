// The data output of fundamental-frequency candidates (output kind 5) and of formants (kind 6).
// Their elements are the per-frame results that the analyses leave in the frame's extended
// header, not the frame's data: as text or raw columns, or as SDIF "1FQ0" and "1REB" frames.
#pragma once

#include "modules/odata/ocanal-data.h"

class Ocanal_Data_F0 : public Ocanal_Data {
public:
    static const ClassTag& classTag();

    Ocanal_Data_F0(Globals* settings, int channel);

    void* castTo(const ClassTag& tag) override;
    DataFrame* connect(DataFrame* left) override;
    int fct_run() override;
    void printParams() override;
    // Candidates of four floats: frequency, confidence, amplitude, score.
    int getNB(const DataFrame& frame) const override;

    // The "1FQ0" columns: frequency, confidence, score, amplitude, the first 1 to 4 of them.
    int sdifColumns() const { return 4 - mDroppedColumns; }

    int mDroppedColumns = 0;  // trailing SDIF columns left out, 0 to 3

private:
    void connectSdif();
};

class Ocanal_Data_Formant : public Ocanal_Data {
public:
    static const ClassTag& classTag();

    Ocanal_Data_Formant(Globals* settings, int channel);

    void* castTo(const ClassTag& tag) override;
    DataFrame* connect(DataFrame* left) override;
    int fct_run() override;
    // Formants of three floats: frequency, amplitude, bandwidth; a last partial one counts.
    int getNB(const DataFrame& frame) const override;

private:
    void connectSdif();
};

// The f0 writer of one channel; an allocation failure ends the run.
Ocanal_Data_F0* new_oca_data_f0(Globals* settings, int channel);

// The formant writer of one channel; an allocation failure ends the run.
Ocanal_Data_Formant* new_oca_data_formant(Globals* settings, int channel);
