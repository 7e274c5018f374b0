#include "mp2.hpp"

#include "bitwriter.hpp"
#include "crc.hpp"

namespace zaltrin {

namespace {

constexpr uint32_t kSyncword = 0xFFF;
constexpr uint32_t kFreeFormat = 0;
constexpr uint32_t kBadBitrate = 15;
constexpr uint32_t kReservedSampleRate = 3;
constexpr uint32_t kReservedLayer = 0;
constexpr uint32_t kReservedEmphasis = 2;

// bitrate_index (2.4.2.3), ID 1: kbit/s of Layer I, II, III. Row 0 is free format, row 15
// ('1111') is not allowed and has no row.
constexpr int16_t kBitrateKbps[15][3] = {
    {0, 0, 0},        // '0000' free format
    {32, 32, 32},     // '0001'
    {64, 48, 40},     // '0010'
    {96, 56, 48},     // '0011'
    {128, 64, 56},    // '0100'
    {160, 80, 64},    // '0101'
    {192, 96, 80},    // '0110'
    {224, 112, 96},   // '0111'
    {256, 128, 112},  // '1000'
    {288, 160, 128},  // '1001'
    {320, 192, 160},  // '1010'
    {352, 224, 192},  // '1011'
    {384, 256, 224},  // '1100'
    {416, 320, 256},  // '1101'
    {448, 384, 320},  // '1110'
};

// The column of kBitrateKbps for a layer code ('11' I, '10' II, '01' III).
constexpr int32_t bitrateColumn(uint32_t layer) { return 3 - static_cast<int32_t>(layer); }

// sampling_frequency (2.4.2.3), ID 1, in Hz; '11' is reserved and has no entry.
constexpr int32_t kSampleRateHz[3] = {
    44100,  // '00'
    48000,  // '01'
    32000,  // '10'
};
// nbal, the allocation bits of each subband, of the Layer II bit allocation tables
// (Annex B, Tables 3-B.2a to 3-B.2d); subbands at and above sblimit have none.
enum AllocationTable : uint8_t { kTableA, kTableB, kTableC, kTableD };
constexpr int32_t kSblimit[4] = {27, 30, 8, 12};
constexpr uint8_t kNbal[4][kMp2Subbands] = {
    {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2},           // 3-B.2a, sblimit 27
    {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2},  // 3-B.2b, sblimit 30
    {4, 4, 3, 3, 3, 3, 3, 3},                                                                    // 3-B.2c, sblimit 8
    {4, 4, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},                                                        // 3-B.2d, sblimit 12
};

// The table a Layer II frame uses (Annex B, 3-B.2), by bit rate per channel and
// sampling_frequency (44.1, 48, 32 kHz). Every allowed bit rate and mode gives one of these rows.
struct AllocationChoice {
  int16_t kbpsPerChannel;
  AllocationTable table[3];
};
constexpr AllocationChoice kAllocationChoice[] = {
    {16, {kTableC, kTableC, kTableD}},   // 16 kbit/s per channel (32 kbit/s in two channels)
    {24, {kTableC, kTableC, kTableD}},   // 24 (48 in two)
    {28, {kTableC, kTableC, kTableD}},   // 28 (56 in two)
    {32, {kTableC, kTableC, kTableD}},   // 32
    {40, {kTableC, kTableC, kTableD}},   // 40 (80 in two)
    {48, {kTableC, kTableC, kTableD}},   // 48
    {56, {kTableA, kTableA, kTableA}},   // 56
    {64, {kTableA, kTableA, kTableA}},   // 64
    {80, {kTableA, kTableA, kTableA}},   // 80
    {96, {kTableB, kTableA, kTableB}},   // 96
    {112, {kTableB, kTableA, kTableB}},  // 112
    {128, {kTableB, kTableA, kTableB}},  // 128
    {160, {kTableB, kTableA, kTableB}},  // 160
    {192, {kTableB, kTableA, kTableB}},  // 192
    {224, {kTableB, kTableA, kTableB}},  // 224 in one channel
    {256, {kTableB, kTableA, kTableB}},  // 256 in one
    {320, {kTableB, kTableA, kTableB}},  // 320 in one
    {384, {kTableB, kTableA, kTableB}},  // 384 in one
};

constexpr const AllocationChoice* allocationChoice(int32_t kbpsPerChannel) {
  for (const AllocationChoice& c : kAllocationChoice)
    if (c.kbpsPerChannel == kbpsPerChannel) return &c;
  return nullptr;
}

// Every Layer II bit rate has an allocation table in every mode, those the standard does not
// allow in a mode included (readMp2Header takes them).
constexpr bool everyRateHasATable() {
  for (uint32_t i = 1; i < 15; ++i)
    for (uint32_t mode = 0; mode < 4; ++mode) {
      const int32_t channels = mode == kMp2SingleChannel ? 1 : 2;
      if (allocationChoice(kBitrateKbps[i][1] / channels) == nullptr) return false;
    }
  return true;
}
static_assert(everyRateHasATable(), "a bit rate and mode without an allocation table");
static_assert(kMp2MaxFrameBytes == 1729, "384 kbit/s at 32 kHz: 1728 bytes and the padding byte");

// Bits from a byte buffer, most significant first; reads nothing past `bits`.
struct BitReader {
  const uint8_t* data;
  int32_t bits;
  int32_t position;
};

uint32_t getBits(BitReader* r, int32_t n) {
  // Up to 9 bits from the two bytes they lie in, where both are within `bits`.
  const int32_t byte = r->position >> 3;
  if (n <= 9 && byte + 1 < (r->bits + 7) >> 3) {
    const uint32_t pair = uint32_t{r->data[byte]} << 8 | r->data[byte + 1];
    const uint32_t v = (pair >> (16 - (r->position & 7) - n)) & ((1u << n) - 1);
    r->position += n;
    return v;
  }
  uint32_t v = 0;
  for (int32_t i = 0; i < n; ++i, ++r->position)
    v = (v << 1) | ((r->data[r->position >> 3] >> (7 - (r->position & 7))) & 1u);
  return v;
}

// The CRC register after the `bits` bits from bit 0 of `data`, most significant first.
uint32_t crcOverBits(const uint8_t* data, int32_t bits, uint32_t crc) {
  crc = crcBytes(data, bits >> 3, crc);
  if ((bits & 7) == 0) return crc;
  const uint32_t last = data[bits >> 3];
  for (int32_t i = 0; i < (bits & 7); ++i) {
    const uint32_t top = ((crc >> 15) ^ (last >> (7 - i))) & 1u;
    crc = (crc << 1) & 0xFFFF;
    if (top != 0) crc ^= kCrcPolyLow;
  }
  return crc;
}

}  // namespace

const char* mp2HeaderStatusText(mp2HeaderStatus status) {
  switch (status) {
    case mp2HeaderStatus::layer2: return "MPEG-1 Layer II";
    case mp2HeaderStatus::otherKind: return "MPEG audio other than MPEG-1 Layer II";
    case mp2HeaderStatus::freeFormat: return "free format";
    case mp2HeaderStatus::noSyncword: return "no syncword";
    case mp2HeaderStatus::reservedLayer: return "reserved layer";
    case mp2HeaderStatus::badBitrate: return "bad bitrate_index";
    case mp2HeaderStatus::reservedSampleRate: return "reserved sampling_frequency";
    case mp2HeaderStatus::reservedEmphasis: return "reserved emphasis";
  }
  return "";
}

mp2HeaderStatus readMp2Header(const uint8_t* bytes, mp2Header* header) {
  mp2Header h;
  h.syncword = static_cast<uint16_t>(bytes[0] << 4 | bytes[1] >> 4);
  if (h.syncword != kSyncword) {
    *header = h;
    return mp2HeaderStatus::noSyncword;
  }
  h.id = (bytes[1] >> 3) & 1;
  h.layer = (bytes[1] >> 1) & 3;
  h.protection_bit = bytes[1] & 1;
  h.bitrate_index = bytes[2] >> 4;
  h.sampling_frequency = (bytes[2] >> 2) & 3;
  h.padding_bit = (bytes[2] >> 1) & 1;
  h.private_bit = bytes[2] & 1;
  h.mode = bytes[3] >> 6;
  h.mode_extension = (bytes[3] >> 4) & 3;
  h.copyright = (bytes[3] >> 3) & 1;
  h.original = (bytes[3] >> 2) & 1;
  h.emphasis = bytes[3] & 3;
  *header = h;

  if (h.layer == kReservedLayer) return mp2HeaderStatus::reservedLayer;
  if (h.bitrate_index == kBadBitrate) return mp2HeaderStatus::badBitrate;
  if (h.sampling_frequency == kReservedSampleRate) return mp2HeaderStatus::reservedSampleRate;
  if (h.emphasis == kReservedEmphasis) return mp2HeaderStatus::reservedEmphasis;
  if (h.id == 0 || h.layer != kMp2LayerII) return mp2HeaderStatus::otherKind;
  if (h.bitrate_index == kFreeFormat) return mp2HeaderStatus::freeFormat;
  // A bit rate the standard does not allow in the mode (2.4.2.3) is taken all the same: real
  // encoders write them (384 kbit/s single channel, for one), decoders play them, and the
  // allocation table follows from the bit rate per channel as for the others.

  header->kbps = kBitrateKbps[h.bitrate_index][bitrateColumn(h.layer)];
  header->sampleRate = kSampleRateHz[h.sampling_frequency];
  header->frameBytes = mp2FrameBytes(*header, h.padding_bit);
  return mp2HeaderStatus::layer2;
}

void writeMp2Header(const mp2Header& h, uint8_t* bytes) {
  for (int32_t i = 0; i < kMp2HeaderBytes; ++i) bytes[i] = 0;
  BitWriter w{bytes, 8 * kMp2HeaderBytes};
  putBits(&w, h.syncword, 12);
  putBits(&w, h.id, 1);
  putBits(&w, h.layer, 2);
  putBits(&w, h.protection_bit, 1);
  putBits(&w, h.bitrate_index, 4);
  putBits(&w, h.sampling_frequency, 2);
  putBits(&w, h.padding_bit, 1);
  putBits(&w, h.private_bit, 1);
  putBits(&w, h.mode, 2);
  putBits(&w, h.mode_extension, 2);
  putBits(&w, h.copyright, 1);
  putBits(&w, h.original, 1);
  putBits(&w, h.emphasis, 2);
}

int32_t mp2FrameBytes(const mp2Header& h, uint32_t padding_bit) {
  if (h.kbps == 0 || h.sampleRate == 0) return 0;
  return 144 * 1000 * h.kbps / h.sampleRate + static_cast<int32_t>(padding_bit & 1);
}

mp2AllocationLayout mp2Allocation(const mp2Header& h) {
  mp2AllocationLayout layout;
  if (h.kbps == 0 || h.sampling_frequency >= 3) return layout;
  const int32_t channels = mp2Channels(h);
  const AllocationChoice* choice = allocationChoice(h.kbps / channels);
  if (choice == nullptr) return layout;
  const AllocationTable table = choice->table[h.sampling_frequency];
  layout.sblimit = kSblimit[table];
  layout.nbal = kNbal[table];
  layout.channels = channels;
  // In joint stereo mode_extension gives the bound, subband 4, 8, 12 or 16; a bound at or
  // above sblimit means every allocation is per channel.
  const int32_t bound = h.mode == kMp2JointStereo ? 4 + 4 * h.mode_extension : layout.sblimit;
  layout.bound = bound < layout.sblimit ? bound : layout.sblimit;
  return layout;
}

bool computeMp2Crc(const uint8_t* frame, int32_t bytes, uint16_t* crc) {
  if (bytes < kMp2HeaderBytes + kMp2CrcBytes) return false;
  mp2Header h;
  if (readMp2Header(frame, &h) != mp2HeaderStatus::layer2) return false;
  const mp2AllocationLayout layout = mp2Allocation(h);

  // The allocation: per channel below the bound, one for both channels from it on.
  int32_t allocationBits = 0;
  for (int32_t sb = 0; sb < layout.sblimit; ++sb)
    allocationBits += layout.nbal[sb] * (sb < layout.bound ? layout.channels : 1);
  const int32_t availableBits = 8 * (bytes - kMp2HeaderBytes - kMp2CrcBytes);
  if (allocationBits > availableBits) return false;

  BitReader r{frame + kMp2HeaderBytes + kMp2CrcBytes, availableBits, 0};
  int32_t allocated = 0;  // subband and channel pairs whose allocation is not 0
  for (int32_t sb = 0; sb < layout.sblimit; ++sb) {
    if (sb < layout.bound) {
      for (int32_t ch = 0; ch < layout.channels; ++ch) allocated += getBits(&r, layout.nbal[sb]) != 0 ? 1 : 0;
    } else if (getBits(&r, layout.nbal[sb]) != 0) {
      allocated += layout.channels;
    }
  }
  const int32_t coveredBits = allocationBits + 2 * allocated;  // scfsi: 2 bits each
  if (coveredBits > r.bits) return false;

  uint32_t c = crcBytes(frame + 2, 2, 0xFFFF);  // header bits 16..31
  c = crcOverBits(r.data, coveredBits, c);
  *crc = static_cast<uint16_t>(c);
  return true;
}

mp2Crc checkMp2Crc(const uint8_t* frame, int32_t bytes) {
  if (bytes < kMp2HeaderBytes) return mp2Crc::unreadable;
  if ((frame[1] & 1) != 0) return mp2Crc::none;  // protection_bit 1
  uint16_t computed = 0;
  if (!computeMp2Crc(frame, bytes, &computed)) return mp2Crc::unreadable;
  const uint16_t stored = static_cast<uint16_t>(frame[4] << 8 | frame[5]);
  return stored == computed ? mp2Crc::holds : mp2Crc::fails;
}

namespace {

// The channel configuration a steady stretch keeps: single channel, dual channel, or two
// channels of one programme (stereo and joint stereo, which may alternate frame to frame).
constexpr uint32_t channelConfiguration(const mp2Header& h) {
  return h.mode == kMp2JointStereo ? kMp2Stereo : h.mode;
}

struct FieldRule {
  const char* field;
  uint32_t (*value)(const mp2Header&);
  mp2Change change;
};

// Every header field with the class of change it may make, most binding first.
constexpr FieldRule kFieldRules[] = {
    {"ID", [](const mp2Header& h) -> uint32_t { return h.id; }, mp2Change::fixed},
    {"layer", [](const mp2Header& h) -> uint32_t { return h.layer; }, mp2Change::fixed},
    {"sampling_frequency", [](const mp2Header& h) -> uint32_t { return h.sampling_frequency; }, mp2Change::fixed},
    {"bitrate_index", [](const mp2Header& h) -> uint32_t { return h.bitrate_index; }, mp2Change::steady},
    {"mode", channelConfiguration, mp2Change::steady},
    {"protection_bit", [](const mp2Header& h) -> uint32_t { return h.protection_bit; }, mp2Change::steady},
    {"emphasis", [](const mp2Header& h) -> uint32_t { return h.emphasis; }, mp2Change::steady},
    {"padding_bit", [](const mp2Header& h) -> uint32_t { return h.padding_bit; }, mp2Change::free},
    {"mode", [](const mp2Header& h) -> uint32_t { return h.mode; }, mp2Change::free},
    {"mode_extension", [](const mp2Header& h) -> uint32_t { return h.mode_extension; }, mp2Change::free},
    {"private_bit", [](const mp2Header& h) -> uint32_t { return h.private_bit; }, mp2Change::free},
    {"copyright", [](const mp2Header& h) -> uint32_t { return h.copyright; }, mp2Change::free},
    {"original", [](const mp2Header& h) -> uint32_t { return h.original; }, mp2Change::free},
};

}  // namespace

mp2HeaderChange mp2HeaderChangeOf(const mp2Header& from, const mp2Header& to) {
  for (const FieldRule& rule : kFieldRules)
    if (rule.value(from) != rule.value(to)) return {rule.change, rule.field};
  return {};
}

bool mp2MayStandIn(const mp2Header& frame, const mp2Header& lost) {
  return mp2HeaderChangeOf(frame, lost).change <= mp2Change::free;
}

}  // namespace zaltrin
