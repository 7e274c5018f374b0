#include "ts/pes.hpp"

#include <algorithm>

namespace zaltrin::ts {

namespace {

// stream_ids whose PES packets carry no optional header (program_stream_map, padding,
// private_stream_2, ECM, EMM, DSMCC, H.222.1 type E, program_stream_directory).
bool hasOptionalHeader(uint8_t streamId) {
  switch (streamId) {
    case 0xBC: case 0xBE: case 0xBF: case 0xF0: case 0xF1: case 0xF2: case 0xF8: case 0xFF:
      return false;
    default:
      return true;
  }
}

}  // namespace

PesPiece takePesPacket(PesState* s, const PacketHeader& h, const uint8_t* packet) {
  PesPiece piece;
  piece.discontinuity = h.discontinuity && !h.transportError;
  // A packet with transport_error_indicator set that follows its PID's last one, announces a
  // payload (adaptation_field_control) and can only be the last of its PES: where its
  // adaptation_field_length leaves another payload than the bytes the PES still owes, the
  // length is the damaged field, not PES_packet_length, which came intact.
  uint8_t payloadAt = h.payloadAt;
  if (h.transportError && (packet[3] & 0x10) != 0 && !h.payloadStart && h.scrambling == 0 && s->headerLeft == 0 &&
      s->pesLeft > 0 && s->pesLeft <= kFullPayload && s->lastContinuity >= 0 &&
      h.continuity == ((s->lastContinuity + 1) & 0x0F) && static_cast<int32_t>(kPacketBytes - h.payloadAt) != s->pesLeft) {
    payloadAt = static_cast<uint8_t>(kPacketBytes - static_cast<size_t>(s->pesLeft));
    piece.refitted = true;
  }
  if (!h.hasPayload && !piece.refitted) return piece;  // the counter does not advance without a payload
  if (s->lastContinuity >= 0) {
    if (h.continuity == s->lastContinuity) {
      piece.duplicate = true;
      return piece;
    }
    const int expected = (s->lastContinuity + 1) & 0x0F;
    piece.continuityGap = h.continuity != expected && !piece.discontinuity;
    if (piece.continuityGap && s->flipFrom >= 0 && h.continuity == ((s->flipFrom + 2) & 0x0F)) {
      piece.continuityGap = false;
      piece.counterFlipped = true;
    }
    const int wrongBits = (h.continuity ^ expected) & 0x0F;
    s->flipFrom = piece.continuityGap && (wrongBits & (wrongBits - 1)) == 0 ? s->lastContinuity : -1;
  }
  s->lastContinuity = h.continuity;
  if (piece.continuityGap) s->pesLeft = -1;  // what the gap took is not known here
  if (h.scrambling != 0) {
    piece.scrambled = true;
    s->headerLeft = 0;
    s->pesLeft = -1;
    return piece;
  }
  const uint8_t* p = packet + payloadAt;
  size_t n = kPacketBytes - payloadAt;
  size_t skip = 0;
  if (h.payloadStart) s->pesLeft = -1;  // until a header that can be trusted says
  // A header cut before its PES_header_data_length, or before its PTS, waits for the rest in
  // the next packet: its bytes are no payload. Only packets without transport_error_indicator
  // are joined so.
  static constexpr uint8_t kStartCode[3] = {0x00, 0x00, 0x01};
  if (h.payloadStart && !h.transportError && (n < 9 || (n < 14 && (p[7] & 0x80) != 0 && p[8] >= 5)) &&
      std::equal(p, p + std::min<size_t>(n, 3), kStartCode)) {
    std::copy(p, p + n, s->cutHeader);
    s->cutBytes = static_cast<uint8_t>(n);
    s->headerLeft = 0;
    return piece;
  }
  uint8_t joined[14 + kPacketBytes];
  size_t cut = 0;  // bytes of the header in front of this packet
  if (s->cutBytes > 0 && !h.payloadStart && !h.transportError && !piece.continuityGap) {
    cut = s->cutBytes;
    std::copy(s->cutHeader, s->cutHeader + cut, joined);
    std::copy(p, p + n, joined + cut);
    p = joined;
    n += cut;
  }
  s->cutBytes = 0;
  const bool begins = h.payloadStart || cut > 0;
  const bool startCode = n >= 6 && p[0] == 0x00 && p[1] == 0x00 && p[2] == 0x01;
  const bool plain = startCode && n >= 14 && p[3] == s->lastStreamId && p[8] == 5 && (p[7] & 0xC0) == 0x80;
  if (h.payloadStart && h.transportError && s->plainHeaders && n >= 14 && !plain) {
    piece.headerStart = true;
    piece.headerRebuilt = true;
    piece.streamId = s->lastStreamId;
    piece.headerBytes = 14;
    piece.headerFlags = s->lastFlags;
    skip = 14;
    s->headerLeft = 0;
  } else if (begins && startCode) {
    piece.headerStart = true;
    piece.streamId = p[3];
    piece.pesLength = readPesLength(p);
    size_t header = 6;
    if (hasOptionalHeader(piece.streamId)) {
      header = n >= 9 ? 9 + static_cast<size_t>(p[8]) : 9;  // PES_header_data_length
      if (n >= 14 && (p[7] & 0x80) != 0) {                     // PTS_DTS_flags: a PTS
        piece.havePts = true;
        piece.pts = readPts(p + 9);
      }
    }
    piece.headerBytes = static_cast<uint8_t>(header);
    piece.headerFlags = n > 6 ? p[6] : 0;
    skip = std::min(header, n);
    s->headerLeft = static_cast<uint32_t>(header - skip);
    skip -= cut;
    if (!h.transportError && piece.pesLength > 0 && 6 + static_cast<size_t>(piece.pesLength) >= header)
      s->pesLeft = static_cast<int32_t>(6 + piece.pesLength - header);
    if (!h.transportError) {
      s->plainHeaders = header == 14 && n >= 14 && (p[7] & 0xC0) == 0x80;
      s->lastStreamId = piece.streamId;
      s->lastFlags = piece.headerFlags;
    }
  } else if (cut > 0) {
    skip = 0;  // no header after all: the bytes held are not taken (a PES start that begins none is damage)
  } else if (s->headerLeft > 0) {
    skip = std::min<size_t>(s->headerLeft, n);
    s->headerLeft -= static_cast<uint32_t>(skip);
  }
  piece.from = static_cast<uint8_t>(payloadAt + skip);
  piece.to = static_cast<uint8_t>(kPacketBytes);
  if (s->pesLeft >= 0) {
    const int32_t taken = piece.to - piece.from;
    // More than the PES owed: its length was not what came; nothing more is known of it.
    s->pesLeft = taken <= s->pesLeft ? s->pesLeft - taken : -1;
  }
  return piece;
}

}  // namespace zaltrin::ts
