// The program tables of a transport stream (ISO/IEC 13818-1, 2.4.4): the PAT and the PMTs,
// each section gathered from its packets and taken only with a right CRC_32, a new
// version_number followed when it comes. From them, the audio tracks the repair knows: AC-3
// as ATSC (stream_type 0x81) and DVB (stream_type 0x06 with the AC-3 descriptor 0x6A) signal
// it, or with a registration descriptor "AC-3"; and E-AC-3 (0x87, or 0x06 with descriptor
// 0x7A), which it leaves alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ts/packet.hpp"

namespace zaltrin::ts {

// A section's bytes: 3 + section_length, at most 1024 for the PAT and the PMT.
constexpr size_t kMaxSectionBytes = 1024;
constexpr int kMaxPrograms = 64;
constexpr int kMaxTracks = 64;

enum class AudioFormat : uint8_t { Ac3, Eac3 };

struct Track {
  uint16_t pid = 0;
  AudioFormat format = AudioFormat::Ac3;
  uint8_t streamType = 0;
};

// A section gathered across the packets of one PID.
struct SectionBuffer {
  uint8_t bytes[kMaxSectionBytes];
  size_t have = 0;
  bool collecting = false;
  int lastContinuity = -1;
};

struct ProgramMapPid {
  uint16_t pid = 0;
  int version = -1;  // of the last section taken
  SectionBuffer section;
};

// Every track any version of the tables named, in the order they were first named.
struct ProgramTables {
  SectionBuffer pat;
  int patVersion = -1;
  ProgramMapPid pmts[kMaxPrograms];
  int pmtCount = 0;
  Track tracks[kMaxTracks];
  int trackCount = 0;
  uint8_t isTablePid[8192] = {};  // 1 for the PAT's PID and each PMT's
  uint32_t badSections = 0;  // sections whose CRC_32 did not match: not taken
  bool full = false;          // more programs or tracks than the tables hold
};

// Whether packets of `pid` carry the PAT or a PMT the PAT named.
inline bool isProgramTablePid(const ProgramTables& tables, uint16_t pid) {
  return pid == kPatPid || tables.isTablePid[pid] != 0;
}

// Takes a packet of the PAT's PID or of a PMT's; others are ignored.
void takeProgramPacket(ProgramTables* tables, const PacketHeader& header, const uint8_t* packet);

// The track on `pid`, null when no table named one.
const Track* trackOn(const ProgramTables& tables, uint16_t pid);

}  // namespace zaltrin::ts
