// What each continuity gap of a PID lost, as the PES packets around it tell: the survey of the
// file counts each PES's payload bytes against its PES_packet_length, so that a gap inside a
// PES whose header survived knows exactly how many payload bytes it lost (even past 15
// packets, which the continuity_counter cannot count), and a gap in front of a PES header how
// many bytes of the PES before it lost. Every PID carrying PES packets is counted, since the
// program tables may name the audio only later; the packets go through the same PES step as
// the walk over the payload, so that both see the same gaps.
#pragma once

#include <cstdint>
#include <vector>

#include "ts/packet.hpp"
#include "ts/pes.hpp"

namespace zaltrin::ts {

struct Loss {
  enum class Kind : uint8_t {
    InsidePes,     // packets lost inside a PES whose header and length came: missingBytes lost
    BeforeHeader,  // lost in front of a PES header: missingBytes of the PES before (0 or more),
                   // whole PES packets between them are counted by the PTS
    HeaderLost,    // the header of the PES behind the gap was lost: missingBytes of the PES
                   // in front; `continuation` bytes of the headless one came up to the next
                   // header, whose PTS tells how much of it was lost, or up to the next gap
                   // that lost a header too (missingBytes 0 there)
    Unknown,       // nothing to go by: the lengths and the counter disagree
  };
  int64_t unit = 0;          // the first packet behind the gap
  int64_t prevUnit = -1;     // the PID's packet in front of it
  uint8_t prevContinuity = 0;
  uint8_t lostPackets = 0;   // continuity_counter values skipped (modulo 16)
  Kind kind = Kind::Unknown;
  int32_t missingBytes = -1;
  // Payload bytes of its PES that came in front of it; 64 bits, as a PES of PES_packet_length 0
  // may carry any number of them.
  int64_t receivedBefore = 0;
  int64_t continuation = 0;
  bool closed = false;  // its PES has ended: kind and missingBytes are final
};

// A PES whose header came in a packet with transport_error_indicator set: whether its
// PES_packet_length adds up with the bytes that came (and those its gaps lost), and the
// length that does where it has no gap.
struct PesCheck {
  int64_t unit = 0;
  bool lengthFits = true;
  uint16_t length = 0;
};

struct LossSurvey;

// The survey's state: a record for each PID it counts.
LossSurvey* lossSurveyOpen();
void lossSurveyClose(LossSurvey* survey);

// Whether the packets of the PID of `packet` are counted: those of a PID whose first PES
// header names an audio stream_id (0xBD private_stream_1, 0xFD extended, 0xC0-0xDF MPEG audio).
bool lossSurveyCounts(LossSurvey* survey, const uint8_t* packet);

// False once the first PES header of `pid` named no audio stream: lossSurveyCounts then takes
// none of its packets, without reading them.
bool lossSurveyMayCount(const LossSurvey* survey, uint16_t pid);

// Every packet of the file that lossSurveyCounts takes, in order, unit its file offset.
void takeLossPacket(LossSurvey* survey, int64_t unit, const PacketHeader& header, const uint8_t* packet);

// The file ended: the PES still open of every PID ends there.
void lossSurveyFinish(LossSurvey* survey);

// The gaps of `pid` so far, in file order; those of a PES not yet ended are not closed.
const std::vector<Loss>& lossesOf(const LossSurvey* survey, uint16_t pid);

// The PES headers of `pid` that came with transport_error_indicator set, of the PES packets
// that ended, in file order.
const std::vector<PesCheck>& pesChecksOf(const LossSurvey* survey, uint16_t pid);

// The unit of the header of the PES of `pid` being counted, -1 when none is.
int64_t lossSurveyOpenPes(const LossSurvey* survey, uint16_t pid);

}  // namespace zaltrin::ts
