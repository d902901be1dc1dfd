#pragma once
// Which natural voices exist and where their data lives. The target vectors
// ("voices.f32": raw little-endian 32-bit floats, one 2048-float vector per
// voice, row r at floats 2048 r to 2048 r + 2047) ship in the resource folder
// "Voices"; a models folder that holds its own copy serves when the resources
// have none.
//
// Stateless and thread-safe.
#include <QString>

#include <optional>

namespace NaturalVoices {

// "voices.f32" in the resource folder "Voices" when it exists, else the one in
// the natural-voice models folder when that exists, else nothing. Looked up
// on every call.
std::optional<QString> vectorsURL();

}  // namespace NaturalVoices
