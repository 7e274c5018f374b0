// Frames of true digital silence built from the E-AC-3 bit stream syntax (A/52 Annex E):
// the bsi of the frame stood in for, an audfrm and audio blocks that carry no audio, and a
// valid check word.
#pragma once

#include <cstdint>

#include "eac3.hpp"

namespace zaltrin {

// A frame of silence into dest (at least like.frameBytes bytes) with the length, sample rate,
// block count, substream (strmtyp, substreamid), layout (acmod, lfeon, chanmape, chanmap),
// bsid, dialnorm and informational metadata of `like`; no mixing metadata, no additional bsi,
// no compression gain. Returns its length in bytes, or 0 when the frame is too short for the
// syntax. Uses crc_table: ac3_crc_init must have run.
int32_t buildEac3Silence(const Eac3Header& like, uint8_t* dest);

}  // namespace zaltrin
