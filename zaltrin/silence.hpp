// The silence frames that take the place of damaged AC-3 frames: thirteen stored 48 kHz
// syncframes, one per nominal bit rate from 96 to 640 kbit/s, and frames of silence built by
// the same rule for the damaged frame's own length and sample rate.
#pragma once

#include <array>
#include <cstdint>

#include "frame.hpp"

namespace zaltrin {

// Each: sync word, crc1, byte 4 (fscod 0, the rate's even frame-size code), the layout's body
// from byte 5, zero bytes to the end. Stereo (2/0) up to 256 kbit/s, 3/2 + LFE from 320.
extern const std::array<uint8_t, 384> ac3_96k2_48;
extern const std::array<uint8_t, 448> ac3_112k2_48;
extern const std::array<uint8_t, 512> ac3_128k2_48;
extern const std::array<uint8_t, 640> ac3_160k2_48;
extern const std::array<uint8_t, 768> ac3_192k2_48;
extern const std::array<uint8_t, 896> ac3_224k2_48;
extern const std::array<uint8_t, 1024> ac3_256k2_48;
extern const std::array<uint8_t, 1280> ac3_320k6_48;
extern const std::array<uint8_t, 1536> ac3_384k6_48;
extern const std::array<uint8_t, 1792> ac3_448k6_48;
extern const std::array<uint8_t, 2048> ac3_512k6_48;
extern const std::array<uint8_t, 2304> ac3_576k6_48;
extern const std::array<uint8_t, 2560> ac3_640k6_48;

struct StoredFrame {
  const uint8_t* data;
  int32_t size;  // bytes
};

// The stored frame for a nominal bit rate; 32 to 80 kbit/s (and any other value) get the
// 128 kbit/s stereo frame.
StoredFrame storedSilenceFor(int32_t kbps);

// Builds a frame of silence by the stored frames' rule for header byte 4 `sizeByte`, in the
// layout chosen for its nominal bit rate, at that byte's own length and sample rate, with
// both check words valid. Returns false, writing nothing, when the codes have no table entry
// or the body does not fit in front of the frame's last three bytes.
bool buildSilenceFrame(uint8_t sizeByte, uint8_t* dest);

// Puts silence for the damaged frame `damaged` into frameBuffer (kFrameBufferBytes bytes):
// the stored frame of its nominal bit rate when that has the frame's length, else a frame
// built by the rule for its own byte 4, else (too short for the body) the stored frame whole.
void copySilence(const ac3FrameInfo& damaged, uint8_t* frameBuffer);

}  // namespace zaltrin
