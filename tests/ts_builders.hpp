// Builders of transport stream pieces for tests in memory: 188-byte packets, PSI sections with
// their CRC_32 (ISO/IEC 13818-1, 2.4.4), the PAT and PMT bodies, sections cut into packets with
// their pointer_field, and PES packets of a PID.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "ts/packet.hpp"

namespace tsbuild {

using Bytes = std::vector<uint8_t>;

// A 188-byte packet of `pid` carrying `payload` (at most 184 bytes) behind an adaptation field
// of stuffing where it is shorter; `start`: payload_unit_start_indicator.
inline Bytes packetOf(uint16_t pid, uint8_t cc, bool start, const Bytes& payload) {
  Bytes p = {0x47, static_cast<uint8_t>((start ? 0x40 : 0x00) | pid >> 8), static_cast<uint8_t>(pid),
             static_cast<uint8_t>((payload.size() < 184 ? 0x30 : 0x10) | (cc & 0x0F))};
  if (payload.size() < 184) {
    p.push_back(static_cast<uint8_t>(183 - payload.size()));  // adaptation_field_length
    if (payload.size() < 183) {
      p.push_back(0x00);
      p.insert(p.end(), 182 - payload.size(), 0xFF);
    }
  }
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// A section in the long form: table_id, section_length, table_id_extension, version_number,
// current_next_indicator, section_number, last_section_number, `body`, and the CRC_32.
inline Bytes makeSection(uint8_t tableId, uint16_t extension, uint8_t version, const Bytes& body,
                         uint8_t sectionNumber = 0, uint8_t lastSectionNumber = 0, bool current = true) {
  const size_t length = 5 + body.size() + 4;
  Bytes s;
  s.reserve(3 + length);
  s.insert(s.end(), {tableId, static_cast<uint8_t>(0xB0 | length >> 8), static_cast<uint8_t>(length),
                     static_cast<uint8_t>(extension >> 8), static_cast<uint8_t>(extension),
                     static_cast<uint8_t>(0xC0 | (version & 0x1F) << 1 | (current ? 1 : 0)), sectionNumber,
                     lastSectionNumber});
  s.insert(s.end(), body.begin(), body.end());
  const uint32_t crc = zaltrin::ts::crc32Mpeg2(s.data(), s.size());
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<uint8_t>(crc >> shift));
  return s;
}

// The PAT's entries: program_number and program_map_PID.
inline Bytes patBody(const std::vector<std::pair<uint16_t, uint16_t>>& programs) {
  Bytes b;
  for (const auto& [program, pid] : programs)
    b.insert(b.end(), {static_cast<uint8_t>(program >> 8), static_cast<uint8_t>(program),
                       static_cast<uint8_t>(0xE0 | pid >> 8), static_cast<uint8_t>(pid)});
  return b;
}

struct EsEntry {
  uint8_t streamType;
  uint16_t pid;
  Bytes descriptors;
};

// A PMT's body: PCR_PID, no program descriptors, then the elementary stream entries.
inline Bytes pmtBody(uint16_t pcrPid, const std::vector<EsEntry>& entries) {
  Bytes b = {static_cast<uint8_t>(0xE0 | pcrPid >> 8), static_cast<uint8_t>(pcrPid), 0xF0, 0x00};
  for (const EsEntry& e : entries) {
    b.insert(b.end(), {e.streamType, static_cast<uint8_t>(0xE0 | e.pid >> 8), static_cast<uint8_t>(e.pid),
                       static_cast<uint8_t>(0xF0 | e.descriptors.size() >> 8), static_cast<uint8_t>(e.descriptors.size())});
    b.insert(b.end(), e.descriptors.begin(), e.descriptors.end());
  }
  return b;
}

// `sections` one behind the other in packets of `pid`, `cc` counting on: a packet in which a
// section begins has payload_unit_start_indicator set and its pointer_field points to the
// first; the last is filled with stuffing bytes 0xFF.
inline std::vector<Bytes> packetize(uint16_t pid, uint8_t* cc, const std::vector<Bytes>& sections) {
  Bytes run;
  std::vector<size_t> starts;
  for (const Bytes& s : sections) {
    starts.push_back(run.size());
    run.insert(run.end(), s.begin(), s.end());
  }
  std::vector<Bytes> packets;
  for (size_t at = 0; at < run.size();) {
    const auto next = std::lower_bound(starts.begin(), starts.end(), at);
    const bool start = next != starts.end() && *next < at + 183;
    Bytes payload;
    size_t take = 184;
    if (start) {
      payload.push_back(static_cast<uint8_t>(*next - at));  // pointer_field
      take = 183;
    } else if (next != starts.end() && *next == at + 183) {
      take = 183;  // a section begins right behind: one byte of adaptation field instead
    }
    take = std::min(take, run.size() - at);
    payload.insert(payload.end(), run.begin() + static_cast<long>(at), run.begin() + static_cast<long>(at + take));
    at += take;
    if (at == run.size()) payload.resize(184, 0xFF);
    packets.push_back(packetOf(pid, *cc, start, payload));
    *cc = static_cast<uint8_t>((*cc + 1) & 0x0F);
  }
  return packets;
}

// A PES packet of stream_id 0xBD with a PTS carrying `payload`, in packets of `pid` (the last
// one stuffed by its adaptation field), `cc` counting on.
inline std::vector<Bytes> pesPackets(uint16_t pid, uint8_t* cc, uint64_t pts, const uint8_t* payload, size_t n) {
  Bytes pes = {0x00, 0x00, 0x01, 0xBD, static_cast<uint8_t>((n + 8) >> 8), static_cast<uint8_t>(n + 8), 0x80, 0x80, 0x05,
               static_cast<uint8_t>(0x21 | (pts >> 29 & 0x0E)), static_cast<uint8_t>(pts >> 22),
               static_cast<uint8_t>(pts >> 14 | 1), static_cast<uint8_t>(pts >> 7), static_cast<uint8_t>(pts << 1 | 1)};
  pes.insert(pes.end(), payload, payload + n);
  std::vector<Bytes> packets;
  for (size_t at = 0; at < pes.size(); at += 184) {
    const size_t take = std::min<size_t>(184, pes.size() - at);
    packets.push_back(packetOf(pid, *cc, at == 0,
                               Bytes(pes.begin() + static_cast<long>(at), pes.begin() + static_cast<long>(at + take))));
    *cc = static_cast<uint8_t>((*cc + 1) & 0x0F);
  }
  return packets;
}

}  // namespace tsbuild
