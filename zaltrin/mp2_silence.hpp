// Frames of true digital silence built from the Layer II syntax (ISO/IEC 11172-3 2.4.1):
// the header of the frame they stand in for, a valid crc_check where protected, every
// allocation 0 (so no scfsi, scalefactor or sample follows), and zero bits to the frame's end.
#pragma once

#include <cstdint>

#include "mp2.hpp"

namespace zaltrin {

// A silence frame with the fields of `header` (its padding_bit as given) into dest, which takes
// `capacity` bytes. Returns its length (the header's frame length), or 0 when the header does
// not read as MPEG-1 Layer II or the frame does not fit.
int32_t buildMp2Silence(const mp2Header& header, uint8_t* dest, int32_t capacity);

// The same with the padding_bit that makes the frame exactly `length` bytes: for a lost stretch
// of that length. Returns `length`, or 0 when neither padding_bit gives it (or as above).
int32_t buildMp2SilenceOfLength(const mp2Header& header, int32_t length, uint8_t* dest, int32_t capacity);

}  // namespace zaltrin
