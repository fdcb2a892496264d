// The recursive-filter amplifier: an IIR filter whose numerator and denominator taps are spaced by
// a step each, so that comb and echo filters need few coefficients. The coefficients come from a
// text "numstep,b0,b1,...;denstep,a0,a1,..." written inline or in a file.
#pragma once

#include <string>

#include "modules/amplifiers/ampli.h"
#include "norvix/norvix_dense_vector.h"

class AmpliIIR : public AmpliModel {
public:
    using AmpliModel::AmpliModel;

    int process(Module_Amplifier& amp, std::span<const float> in, std::span<float> out) override;
    void printParams() override;

    int32_t numstep = 1;
    int32_t denstep = 1;
    norvix::Vector<float> num;
    norvix::Vector<float> den;
    norvix::Vector<float> state;  // kept across frames
};

// The coefficients of a text: inline when every character is one of "0123456789.,;-e/", else read
// from the file it names. A malformed text, an empty list, a negative step or a[0] = 0 is fatal.
// state is sized to the filter's length, zeros.
void parse_iir_coefficients(const char* text, AmpliIIR& model);
