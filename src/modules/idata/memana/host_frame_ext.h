// The extended-header values an embedding host hands to every frame taken from memory
// (Globals::mFrameExt): a float vector and a vector of float triples.
#pragma once

#include "modules/connexion.h"
#include "norvix/norvix_dense_vector.h"

struct FloatTripleVectors {
    norvix::Vector<float> floats;         // copied into FrameExtHeader::mvFloatExt
    norvix::Vector<FrameTriple> triples;  // copied into FrameExtHeader::mvTripleExt
};
