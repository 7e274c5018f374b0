// The PES packets of one PID reassembled from its transport packets (ISO/IEC 13818-1, 2.4.3.6):
// which bytes of each packet are PES payload, the PES header's PTS, stream_id and
// PES_packet_length where one begins, and the continuity_counter's gaps. Both the walk over
// a PID's payload and the copy that rewrites it take packets through this one step, so that
// they count the payload's bytes alike.
#pragma once

#include <cstdint>

#include "ts/packet.hpp"

namespace zaltrin::ts {

constexpr uint64_t kPtsMask = (uint64_t{1} << 33) - 1;  // PTS values are 33 bits, 90 kHz

// What one packet of the PID gives its PES payload.
struct PesPiece {
  uint8_t from = 188;  // PES payload bytes in the packet: [from, to); none where equal
  uint8_t to = 188;
  bool headerStart = false;  // a PES header begins in this packet
  bool havePts = false;
  uint64_t pts = 0;          // 33 bits, 90 kHz
  uint8_t streamId = 0;
  uint16_t pesLength = 0;    // PES_packet_length: bytes behind the field, 0 unbounded
  uint8_t headerBytes = 0;   // of the PES header, from its start code on
  uint8_t headerFlags = 0;   // its byte 6 (marker bits, scrambling, priority, alignment, copyright)
  bool continuityGap = false;  // packets of the PID were lost in front of this one
  // The packet in front of this one came with a gap whose counter one flipped bit explains, and
  // this one continues the counter from before it: no packet was lost, that gap is none.
  bool counterFlipped = false;
  bool duplicate = false;      // the packet sent again: its payload is not taken twice
  bool scrambled = false;      // transport_scrambling_control not 0: the payload is not read
  // discontinuity_indicator: a new time base. Not in a packet with transport_error_indicator
  // set, where it is one bit of a damaged adaptation field.
  bool discontinuity = false;
  // A packet with transport_error_indicator set, the last of its PES, whose adaptation field
  // left another payload than the bytes its PES still owed: its payload taken as those bytes,
  // the last of the packet (the adaptation field in front of them is to be written anew).
  bool refitted = false;
  // A PES header in a packet with transport_error_indicator set whose start code, stream_id or
  // layout disagrees with the PID's headers, all of 14 bytes with a PTS alone: taken as one of
  // them (stream_id and byte 6 those of the last, no PTS, no length), to be written anew.
  bool headerRebuilt = false;
};

struct PesState {
  int lastContinuity = -1;  // of the last packet with a payload
  // Where that packet came with a gap that one flipped bit of its counter explains: the counter
  // in front of it; -1 otherwise.
  int flipFrom = -1;
  uint32_t headerLeft = 0;  // bytes of a PES header still to come in later packets
  // Payload bytes the PES still owes by its PES_packet_length, counted from a header that came
  // without transport_error_indicator and with no packet lost since; -1 where not known.
  int32_t pesLeft = -1;
  // The last PES header that came without transport_error_indicator: 14 bytes with a PTS alone
  // (plainHeaders), its stream_id and its byte 6.
  bool plainHeaders = false;
  uint8_t lastStreamId = 0;
  uint8_t lastFlags = 0;
  // The first bytes of a PES header that its packet cut before PES_header_data_length or
  // before the PTS: the header is read once the PID's next packet brings the rest.
  uint8_t cutHeader[14] = {};
  uint8_t cutBytes = 0;
};

// Where reading the PID's packets can start again: the state in front of its packet at unitAt,
// payloadAt bytes of its payload in front of that packet.
struct PayloadCheckpoint {
  int64_t unitAt;
  int64_t payloadAt;
  PesState pes;
};

// A packet whose continuity_counter came with one bit flipped (PesPiece::counterFlipped of the
// packet behind it): the counter it is written with.
struct CounterFix {
  int64_t unit = 0;
  uint8_t continuity = 0;
};

// A packet with transport_error_indicator set followed by its intact copy (the same
// continuity_counter and layout, the flag clear): it is written as that copy.
struct DuplicateCopy {
  int64_t unit = 0;
  int64_t from = 0;  // the copy's unit
};

// The next packet of the PID (header read by readPacketHeader).
PesPiece takePesPacket(PesState* state, const PacketHeader& header, const uint8_t* packet);

// The fields of a PES header (2.4.3.7), each read and written here, side by side. `pes` points
// at its packet_start_code_prefix.

// PES_packet_length: bytes behind the field, 0 unbounded.
inline uint16_t readPesLength(const uint8_t* pes) { return static_cast<uint16_t>(pes[4] << 8 | pes[5]); }
inline void writePesLength(uint8_t* pes, uint16_t length) {
  pes[4] = static_cast<uint8_t>(length >> 8);
  pes[5] = static_cast<uint8_t>(length);
}

// The 33-bit PTS of the 5 bytes at `at` (byte 9 of a header whose PTS_DTS_flags are '1x').
inline uint64_t readPts(const uint8_t* at) {
  return static_cast<uint64_t>((at[0] >> 1) & 0x07) << 30 | static_cast<uint64_t>(at[1]) << 22 |
         static_cast<uint64_t>(at[2] >> 1) << 15 | static_cast<uint64_t>(at[3]) << 7 | (at[4] >> 1);
}
// Writes `pts` there with its marker_bits, keeping the 4 bits in front of it ('0010' or '0011').
inline void writePts(uint8_t* at, uint64_t pts) {
  at[0] = static_cast<uint8_t>((at[0] & 0xF0) | ((pts >> 29) & 0x0E) | 1);
  at[1] = static_cast<uint8_t>(pts >> 22);
  at[2] = static_cast<uint8_t>(((pts >> 14) & 0xFE) | 1);
  at[3] = static_cast<uint8_t>(pts >> 7);
  at[4] = static_cast<uint8_t>(((pts << 1) & 0xFE) | 1);
}

// The first 10 bytes of a 14-byte header that carries a PTS alone: start code, stream_id,
// PES_packet_length, byte 6 `flags` as given, PTS_DTS_flags '10', PES_header_data_length 5,
// and the '0010' in front of the PTS (whose bits writePts writes).
inline void writePtsHeaderStart(uint8_t* pes, uint8_t streamId, uint16_t length, uint8_t flags) {
  pes[0] = 0x00;
  pes[1] = 0x00;
  pes[2] = 0x01;
  pes[3] = streamId;
  writePesLength(pes, length);
  pes[6] = flags;
  pes[7] = 0x80;
  pes[8] = 5;
  pes[9] = 0x20;
}

}  // namespace zaltrin::ts
