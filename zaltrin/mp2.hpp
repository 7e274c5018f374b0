// The MPEG-1 Layer II frame layer (ISO/IEC 11172-3): the header read into a record in bit
// stream order, the frame length, the Layer II allocation layout, the crc_check test, and the
// rules on which header fields may change from frame to frame and which frame may repeat which.
#pragma once

#include <cstdint>

namespace zaltrin {

constexpr int32_t kMp2HeaderBytes = 4;
constexpr int32_t kMp2CrcBytes = 2;              // crc_check, right behind the header when protection_bit is 0
constexpr int32_t kMp2SamplesPerFrame = 1152;    // Layer II: 3 x 12 x 32 subband samples per channel
constexpr int32_t kMp2Subbands = 32;
constexpr int32_t kMp2MaxFrameBytes = 144 * 384000 / 32000 + 1;  // 384 kbit/s at 32 kHz, padded

// layer, as coded: '11' Layer I, '10' Layer II, '01' Layer III, '00' reserved.
constexpr uint8_t kMp2LayerI = 3, kMp2LayerII = 2, kMp2LayerIII = 1;
// mode, as coded.
constexpr uint8_t kMp2Stereo = 0, kMp2JointStereo = 1, kMp2DualChannel = 2, kMp2SingleChannel = 3;

// The header fields in bit stream order (2.4.1.3), as read; then what a Layer II header gives.
struct mp2Header {
  uint16_t syncword = 0;           // 12 bits, 0xFFF
  uint8_t id = 0;                  // 1: ISO/IEC 11172-3; 0: the lower sampling frequencies of ISO/IEC 13818-3
  uint8_t layer = 0;               // 2 bits, kMp2Layer*
  uint8_t protection_bit = 0;      // 0: crc_check follows the header
  uint8_t bitrate_index = 0;       // 4 bits
  uint8_t sampling_frequency = 0;  // 2 bits: 44.1, 48, 32 kHz, reserved
  uint8_t padding_bit = 0;         // 1: the frame has one more byte (slot)
  uint8_t private_bit = 0;
  uint8_t mode = 0;                // 2 bits, kMp2Stereo .. kMp2SingleChannel
  uint8_t mode_extension = 0;      // 2 bits; in joint stereo the bound, subband 4, 8, 12 or 16
  uint8_t copyright = 0;
  uint8_t original = 0;            // original/copy
  uint8_t emphasis = 0;            // 2 bits: none, 50/15 us, reserved, CCITT J.17
  // Set when the header reads as mp2HeaderStatus::layer2, 0 otherwise.
  int32_t kbps = 0;                // bit rate in kbit/s
  int32_t sampleRate = 0;          // in Hz
  int32_t frameBytes = 0;          // frame length in bytes, padding included
};

enum class mp2HeaderStatus : uint8_t {
  layer2,              // MPEG-1 Layer II at 32, 44.1 or 48 kHz, any bit rate but free format: repairable
  otherKind,           // a valid MPEG audio header that is not MPEG-1 Layer II (ID 0, Layer I, Layer III)
  freeFormat,          // MPEG-1 Layer II with bitrate_index 0: the frame length is not in the header
  noSyncword,          // the first 12 bits are not 0xFFF
  reservedLayer,       // layer '00'
  badBitrate,          // bitrate_index '1111'
  reservedSampleRate,  // sampling_frequency '11'
  reservedEmphasis,    // emphasis '10'
};

// A few words for messages ("free format", "reserved layer", ...).
const char* mp2HeaderStatusText(mp2HeaderStatus status);

// Reads the 4 header bytes at `bytes` into *header (every field, whatever the status, once the
// syncword is there). Every field is checked before it indexes a table; the derived values are
// set only for mp2HeaderStatus::layer2.
mp2HeaderStatus readMp2Header(const uint8_t* bytes, mp2Header* header);

// Writes the header fields of `header` (not the derived values) into the 4 bytes at `bytes`.
void writeMp2Header(const mp2Header& header, uint8_t* bytes);

// The frame length of a Layer II header with the padding bit given (0 or 1):
// 144 * bitrate / sample rate, plus the padding byte. 0 for a header not read as layer2.
int32_t mp2FrameBytes(const mp2Header& header, uint32_t padding_bit);

// 1 in single_channel mode, 2 in the others.
constexpr int32_t mp2Channels(const mp2Header& header) { return header.mode == kMp2SingleChannel ? 1 : 2; }

// Where the bit allocation of a Layer II frame sits (2.4.1.6, Annex B Tables 3-B.2a to d).
struct mp2AllocationLayout {
  int32_t sblimit = 0;            // subbands that have an allocation
  int32_t bound = 0;              // subbands from here on carry one allocation for both channels
  int32_t channels = 0;
  const uint8_t* nbal = nullptr;  // allocation bits of each subband below sblimit
};

// The layout of a header read as layer2 (an empty layout, sblimit 0, for any other header).
mp2AllocationLayout mp2Allocation(const mp2Header& header);

// The crc_check of a protected Layer II frame (2.4.3.1): CRC-16 (x^16 + x^15 + x^2 + 1,
// register preset to all ones, most significant bit first) over header bits 16..31, then the
// allocation and the scfsi of each subband and channel whose allocation is not 0.
enum class mp2Crc : uint8_t {
  none,        // protection_bit 1: no crc_check
  holds,       // the crc_check stored equals the one computed
  fails,       // it does not
  unreadable,  // not a Layer II header, or `bytes` ends before the bits the crc_check covers
};

// The crc_check value the frame's covered bits give, read from `frame` (bytes from the syncword
// on, `bytes` of them). False (and *crc untouched) when unreadable as above; the stored
// crc_check and protection_bit are not looked at.
bool computeMp2Crc(const uint8_t* frame, int32_t bytes, uint16_t* crc);

// Whether the frame at `frame` has a crc_check and whether it holds.
mp2Crc checkMp2Crc(const uint8_t* frame, int32_t bytes);

// How far a header may differ from the one before it. Ordered: a change is of the class of its
// most binding field.
enum class mp2Change : uint8_t {
  none,
  free,    // frame to frame: padding_bit, stereo <-> joint stereo, mode_extension, private_bit,
           // copyright, original
  steady,  // only where a new steady stretch begins: bitrate_index, the channel configuration
           // (single channel, dual channel, stereo or joint stereo), protection_bit, emphasis
  fixed,   // never within one stream: ID, layer, sampling_frequency
};

struct mp2HeaderChange {
  mp2Change change = mp2Change::none;
  const char* field = "";  // the first field of that class that differs, for messages
};

// The change from header `from` to header `to`.
mp2HeaderChange mp2HeaderChangeOf(const mp2Header& from, const mp2Header& to);

// Whether a frame with header `frame` may stand in (be repeated) for a frame with header `lost`:
// nothing but free fields differ. Its own length may differ by the padding byte.
bool mp2MayStandIn(const mp2Header& frame, const mp2Header& lost);

}  // namespace zaltrin
