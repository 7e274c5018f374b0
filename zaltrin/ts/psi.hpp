// The program tables of a transport stream (ISO/IEC 13818-1, 2.4.4): the PAT and the PMTs,
// each section gathered from its packets and taken with a right CRC_32, a new version_number
// followed when it comes. From them, the audio tracks the repair knows: AC-3 as ATSC
// (stream_type 0x81) and DVB (stream_type 0x06 with the AC-3 descriptor 0x6A) signal it, or
// with a registration descriptor "AC-3"; and E-AC-3 (0x87, or 0x06 with descriptor 0x7A),
// which it leaves alone; and MPEG audio (stream_type 0x03 for ISO/IEC 11172-3, 0x04 for
// ISO/IEC 13818-3), whose frames tell whether they are MPEG-1 Layer II.
//
// The order of the tables does not matter: the PMT sections of a PID the PAT has not named
// yet are taken all the same and the tracks they name are kept aside, to join the tracks when
// a PAT names that PID (no PAT: no track). A section whose every copy fails its CRC_32 is
// taken where two copies agree byte for byte and none came with a right CRC_32. Nothing has a
// fixed program or track count: everything is sized by the 8192 PIDs a stream can name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ts/packet.hpp"

namespace zaltrin::ts {

// A section's bytes: 3 + section_length, at most 1024 for the PAT and the PMT.
constexpr size_t kMaxSectionBytes = 1024;
constexpr int kPidCount = 8192;

enum class AudioFormat : uint8_t { Ac3, Eac3, Mp2 };

struct Track {
  uint16_t pid = 0;
  AudioFormat format = AudioFormat::Ac3;
  uint8_t streamType = 0;
};

// What the tables know of the packets of a PID.
enum class PidNote : uint8_t {
  Unknown,   // no intact payload_unit_start payload seen yet: it may carry sections
  Sections,  // its sections begin with table_id 0x02: gathered, though no PAT named it yet
  Named,     // a PAT named it as a PMT's PID
  None,      // PES packets (start code 00 00 01), scrambled, other tables, or null packets
};

struct PidSections;  // a PID's section being gathered and what came of its copies
struct TracksAside;  // the tracks PMTs of PIDs not named yet named

// Every track any version of the tables named, in the order they were first named.
struct ProgramTables {
  ProgramTables();
  ~ProgramTables();
  ProgramTables(const ProgramTables&) = delete;
  ProgramTables& operator=(const ProgramTables&) = delete;

  // Sized by what the stream names: for each of the 8192 PIDs only a note and two indexes.
  std::vector<Track> tracks;
  int trackCount = 0;  // grows as tables name tracks
  uint16_t trackAt[kPidCount] = {};  // 1 + the index in tracks of the track on a PID, 0 none
  std::vector<uint16_t> pmtPids;  // the PIDs the PAT named as PMTs', in that order
  int pmtCount = 0;
  PidNote notes[kPidCount] = {};
  std::vector<std::unique_ptr<PidSections>> sections;  // of the PIDs that carry them
  uint16_t sectionsAt[kPidCount] = {};  // 1 + the index in sections of a PID's, 0 none
  std::unique_ptr<TracksAside> aside;
  int patVersion = -1;        // of the last PAT section taken
  uint8_t patLastSection = 0;  // its last_section_number
  uint64_t patSectionsSeen[4] = {};  // of that version, by section_number
  uint32_t badSections = 0;     // copies whose CRC_32 did not match (or with transport_error_indicator set)
  uint32_t agreedSections = 0;  // sections taken all the same, their copies agreeing
};

// Whether packets of `pid` carry the PAT or a PMT the PAT named.
inline bool isProgramTablePid(const ProgramTables& tables, uint16_t pid) {
  return pid == kPatPid || tables.notes[pid] == PidNote::Named;
}

// Whether takeProgramPacket wants the packets of `pid`: the PAT's, a named PMT's, and those of
// a PID not known to carry anything else (until its first payload_unit_start payload tells).
inline bool mayCarryProgramTable(const ProgramTables& tables, uint16_t pid) {
  return pid == kPatPid || tables.notes[pid] != PidNote::None;
}

// Takes a packet of a PID mayCarryProgramTable wants; others are ignored.
void takeProgramPacket(ProgramTables* tables, const PacketHeader& header, const uint8_t* packet);

// Whether every section of the current PAT came and a section of each PMT it named.
bool programTablesComplete(const ProgramTables& tables);

// The track on `pid`, null when no table named one.
const Track* trackOn(const ProgramTables& tables, uint16_t pid);

}  // namespace zaltrin::ts
