// The root of the tagged objects that the in-memory data output hands to an embedding host.
#pragma once

#include <cstdint>

class IODataTag {
public:
    explicit IODataTag(int32_t kind) : mKind(kind) {}
    virtual ~IODataTag() = default;

    int32_t mKind;
};
