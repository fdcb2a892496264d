/*
 * Maps a one-letter code to one of the two streams an open file holds; the file keeps ownership,
 * and the result can be null even for a valid letter, as 's' is in the types-only mode.
 */
#include "PELMAR_SDIF/pelmar/SdifFileStruct.h"

#include "PELMAR_SDIF/pelmar/SdifGlobals.h"

namespace sdif {

std::FILE* SdifFileSelectStream(SdifFile* file, char letter) {
    switch (letter) {
        case 't': return file->TypesTextStream;
        case 's': return file->BinaryStream;
        default:
            if (SdifErrorStream != nullptr) {
                std::fprintf(SdifErrorStream, "*Sdif Debug* %s, %d:\n", __FILE_NAME__, __LINE__);
                char text[128];
                std::snprintf(text, sizeof text, "*Sdif* %c not a verbose ('t': text; 's':SdifFile)\n", letter);
                std::fprintf(SdifErrorStream, "%s\n", text);
            }
            return nullptr;
    }
}

}  // namespace sdif
