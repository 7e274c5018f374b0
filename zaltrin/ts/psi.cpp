#include "ts/psi.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace zaltrin::ts {

namespace {

constexpr uint8_t kPatTableId = 0x00;
constexpr uint8_t kPmtTableId = 0x02;
constexpr uint8_t kRegistrationDescriptor = 0x05;
constexpr uint8_t kAc3Descriptor = 0x6A;           // ETSI EN 300 468: AC-3
constexpr uint8_t kEnhancedAc3Descriptor = 0x7A;   // ETSI EN 300 468: enhanced AC-3
constexpr uint8_t kStreamTypeAtscAc3 = 0x81;
constexpr uint8_t kStreamTypeAtscEac3 = 0x87;
constexpr uint8_t kStreamTypePrivatePes = 0x06;
constexpr uint8_t kStreamTypeMpeg1Audio = 0x03;  // ISO/IEC 11172-3
constexpr uint8_t kStreamTypeMpeg2Audio = 0x04;  // ISO/IEC 13818-3
// Sections of one PID whose failed copies are remembered: a PAT's 256 section_numbers; a PMT
// PID carries one section for each program on it, and more than a few is no real stream.
constexpr size_t kMaxPatCopies = 256;
constexpr size_t kMaxPmtCopies = 16;

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The copies of one section of a PID, by table_id, table_id_extension and section_number: the
// version_number of one with a right CRC_32, and the last one whose CRC_32 failed, by its
// length and two checksums rather than its bytes, so that a hostile stream of many sections
// costs little: two failed copies agree where all three match (copies that differ do so by
// chance of about 2^-96).
struct SectionCopies {
  uint32_t key = 0;
  int goodVersion = -1;
  size_t failedBytes = 0;  // 0: no failed copy yet
  uint32_t failedCrc = 0;
  uint64_t failedHash = 0;
  bool failedTaken = false;  // that copy, agreeing with the one before, was taken
};

}  // namespace

struct PidSections {
  uint8_t bytes[kMaxSectionBytes];
  size_t have = 0;
  bool collecting = false;
  bool tainted = false;  // a packet of the section had transport_error_indicator set
  int lastContinuity = -1;
  bool pmtTaken = false;  // a PMT section of this PID was taken
  std::vector<SectionCopies> copies;
  // The PIDs its PMT sections named as audio tracks before a PAT named this PID, a bit each.
  uint64_t namedAside[kPidCount / 64] = {};
};

struct TracksAside {
  Track firstNamed[kPidCount];       // each PID's track as a PMT not yet named first named it
  uint32_t namedAt[kPidCount] = {};  // the order of those namings, from 1
  uint32_t namings = 0;
};

ProgramTables::ProgramTables() { notes[kNullPid] = PidNote::None; }

namespace {

// The sections of `pid` being gathered, null where none came.
PidSections* sectionsOf(const ProgramTables& t, uint16_t pid) {
  return t.sectionsAt[pid] == 0 ? nullptr : t.sections[t.sectionsAt[pid] - 1u].get();
}

}  // namespace
ProgramTables::~ProgramTables() = default;

namespace {

// FNV-1a over the section: with its CRC remainder, what tells two failed copies apart.
uint64_t fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3u;
  return h;
}

void addTrack(ProgramTables* t, const Track& track) {
  if (t->trackAt[track.pid] != 0) return;
  t->tracks.push_back(track);
  t->trackAt[track.pid] = static_cast<uint16_t>(++t->trackCount);
}

// The audio format an elementary stream entry signals, from its stream_type and descriptors.
bool audioFormatOf(uint8_t streamType, const uint8_t* descriptors, size_t n, AudioFormat* format) {
  bool ac3 = streamType == kStreamTypeAtscAc3;
  bool eac3 = streamType == kStreamTypeAtscEac3;
  for (size_t at = 0; at + 2 <= n;) {
    const uint8_t tag = descriptors[at];
    const size_t length = descriptors[at + 1];
    if (at + 2 + length > n) break;
    const uint8_t* body = descriptors + at + 2;
    if (streamType == kStreamTypePrivatePes && tag == kAc3Descriptor) ac3 = true;
    if (streamType == kStreamTypePrivatePes && tag == kEnhancedAc3Descriptor) eac3 = true;
    if (tag == kRegistrationDescriptor && length >= 4 && std::memcmp(body, "AC-3", 4) == 0) ac3 = true;
    at += 2 + length;
  }
  if (!ac3 && !eac3 && (streamType == kStreamTypeMpeg1Audio || streamType == kStreamTypeMpeg2Audio)) {
    *format = AudioFormat::Mp2;
    return true;
  }
  if (eac3) {
    *format = AudioFormat::Eac3;
    return true;
  }
  if (ac3) *format = AudioFormat::Ac3;
  return ac3;
}

// The tracks the PMTs of `pid` named before a PAT named it join the tracks, in the order they
// were first named.
void takeNamedAside(ProgramTables* t, PidSections* s) {
  if (t->aside == nullptr) return;
  const TracksAside& a = *t->aside;
  std::vector<uint16_t> pids;
  for (int word = 0; word < kPidCount / 64; ++word)
    for (uint64_t bits = s->namedAside[word]; bits != 0; bits &= bits - 1)
      pids.push_back(static_cast<uint16_t>(word * 64 + __builtin_ctzll(bits)));
  std::sort(pids.begin(), pids.end(), [&a](uint16_t x, uint16_t y) { return a.namedAt[x] < a.namedAt[y]; });
  for (const uint16_t pid : pids) addTrack(t, a.firstNamed[pid]);
  std::fill(std::begin(s->namedAside), std::end(s->namedAside), 0);
}

void namePmtPid(ProgramTables* t, uint16_t pid) {
  if (pid == kPatPid || t->notes[pid] == PidNote::Named) return;
  t->notes[pid] = PidNote::Named;
  t->pmtPids.push_back(pid);
  ++t->pmtCount;
  if (PidSections* s = sectionsOf(*t, pid)) takeNamedAside(t, s);
}

void takePat(ProgramTables* t, const uint8_t* s, size_t n) {
  const int version = (s[5] >> 1) & 0x1F;
  if (version != t->patVersion) {
    t->patVersion = version;
    std::fill(std::begin(t->patSectionsSeen), std::end(t->patSectionsSeen), 0);
  }
  t->patLastSection = s[7];
  t->patSectionsSeen[s[6] >> 6] |= uint64_t{1} << (s[6] & 63);
  // Entries of 4 bytes between the 8-byte header and the CRC_32; program_number 0 names the
  // network PID.
  for (size_t at = 8; at + 4 + 4 <= n; at += 4)
    if (u16(s + at) != 0) namePmtPid(t, u16(s + at + 2) & 0x1FFF);
}

void takePmt(ProgramTables* t, uint16_t pid, PidSections* ps, const uint8_t* s, size_t n) {
  const bool named = t->notes[pid] == PidNote::Named;
  if (!named && t->aside == nullptr) {
    t->aside.reset(new (std::nothrow) TracksAside);
    if (t->aside == nullptr) return;
  }
  ps->pmtTaken = true;
  const size_t programInfo = u16(s + 10) & 0x0FFF;
  const size_t end = n - 4;  // the CRC_32
  for (size_t at = 12 + programInfo; at + 5 <= end;) {
    const uint8_t streamType = s[at];
    const uint16_t es = u16(s + at + 1) & 0x1FFF;
    const size_t info = u16(s + at + 3) & 0x0FFF;
    if (at + 5 + info > end) break;
    AudioFormat format = AudioFormat::Ac3;
    if (audioFormatOf(streamType, s + at + 5, info, &format)) {
      const Track track{es, format, streamType};
      if (named) {
        addTrack(t, track);
      } else {
        TracksAside& a = *t->aside;
        ps->namedAside[es / 64] |= uint64_t{1} << (es % 64);
        if (a.namedAt[es] == 0) {
          a.firstNamed[es] = track;
          a.namedAt[es] = ++a.namings;
        }
      }
    }
    at += 5 + info;
  }
}

// Whether a section whose CRC_32 failed (or that came in a packet with transport_error_indicator
// set) is taken all the same: it is the same, byte for byte, as the copy before it whose CRC_32
// failed, was not taken before, and no copy of its version came with a right CRC_32. A right
// copy is noted too.
bool copiesAgree(ProgramTables* t, uint16_t pid, PidSections* ps, const uint8_t* s, size_t n, bool good,
                 uint32_t crc) {
  const uint32_t key = uint32_t{s[0]} << 24 | uint32_t{u16(s + 3)} << 8 | s[6];
  const int version = (s[5] >> 1) & 0x1F;
  auto c = std::find_if(ps->copies.begin(), ps->copies.end(), [key](const SectionCopies& k) { return k.key == key; });
  if (c == ps->copies.end()) {
    if (ps->copies.size() == (pid == kPatPid ? kMaxPatCopies : kMaxPmtCopies)) return false;
    ps->copies.emplace_back();
    c = ps->copies.end() - 1;
    c->key = key;
  }
  if (good) {
    c->goodVersion = version;
    return false;
  }
  const uint64_t hash = fnv1a(s, n);
  if (c->failedBytes != n || c->failedCrc != crc || c->failedHash != hash) {
    c->failedBytes = n;
    c->failedCrc = crc;
    c->failedHash = hash;
    c->failedTaken = false;
    return false;
  }
  if (c->failedTaken || c->goodVersion == version) return false;
  c->failedTaken = true;
  ++t->agreedSections;
  return true;
}

// A whole section of `pid`: the PAT on its PID, a PMT on any other, taken with a right CRC_32
// or where its copies agree, and when current_next_indicator says it applies.
void takeSection(ProgramTables* t, uint16_t pid, PidSections* ps, const uint8_t* s, size_t n) {
  const bool pat = pid == kPatPid && s[0] == kPatTableId;
  if (!pat && (pid == kPatPid || s[0] != kPmtTableId)) return;
  if (n < 12 || (s[1] & 0x80) == 0) return;  // section_syntax_indicator 1 for both tables
  if (!pat && n < 12 + 4) return;
  const uint32_t crc = crc32Mpeg2(s, n);
  const bool good = crc == 0 && !ps->tainted;
  if (!good) ++t->badSections;
  if ((s[5] & 0x01) == 0) return;  // current_next_indicator 0: not yet applicable
  if (!copiesAgree(t, pid, ps, s, n, good, crc) && !good) return;
  if (pat) {
    takePat(t, s, n);
  } else {
    takePmt(t, pid, ps, s, n);
  }
}

// Appends up to n bytes to the section being gathered; returns how many it took. A complete
// section is taken and gathering ends.
size_t gather(ProgramTables* t, uint16_t pid, PidSections* b, const uint8_t* p, size_t n) {
  size_t used = 0;
  if (b->have < 3) {  // table_id and section_length first
    used = std::min<size_t>(3 - b->have, n);
    std::memcpy(b->bytes + b->have, p, used);
    b->have += used;
    if (b->have < 3) return used;
  }
  const size_t need = 3 + (static_cast<size_t>(b->bytes[1] & 0x0F) << 8 | b->bytes[2]);
  if (need > kMaxSectionBytes) {
    b->collecting = false;
    return n;
  }
  const size_t step = std::min(need - b->have, n - used);
  std::memcpy(b->bytes + b->have, p + used, step);
  b->have += step;
  used += step;
  if (b->have == need) {
    b->collecting = false;
    takeSection(t, pid, b, b->bytes, need);
  }
  return used;
}

// The first intact payload_unit_start payload of a PID no PAT named tells what it carries: a
// PES start code, or the table_id of the section the pointer_field points to.
PidNote noteOf(const PacketHeader& h, const uint8_t* packet) {
  const uint8_t* p = packet + h.payloadAt;
  const size_t n = kPacketBytes - h.payloadAt;
  if (n >= 3 && p[0] == 0x00 && p[1] == 0x00 && p[2] == 0x01) return PidNote::None;
  if (size_t{1} + p[0] >= n) return PidNote::Unknown;
  const uint8_t tableId = p[1 + p[0]];
  if (tableId == 0xFF) return PidNote::Unknown;  // stuffing: no section begins here
  return tableId == kPmtTableId ? PidNote::Sections : PidNote::None;
}

}  // namespace

void takeProgramPacket(ProgramTables* t, const PacketHeader& h, const uint8_t* packet) {
  PidNote& note = t->notes[h.pid];
  if (h.pid != kPatPid && note == PidNote::None) return;
  if (!h.hasPayload) return;
  if (h.scrambling != 0) {
    // PSI sections are never scrambled.
    if (h.pid != kPatPid && note == PidNote::Unknown) note = PidNote::None;
    return;
  }
  if (h.pid != kPatPid && note == PidNote::Unknown) {
    if (!h.payloadStart || h.transportError) return;
    note = noteOf(h, packet);
    if (note != PidNote::Sections) return;
  }
  if (t->sectionsAt[h.pid] == 0) {
    std::unique_ptr<PidSections> made(new (std::nothrow) PidSections);
    if (made == nullptr) return;
    t->sections.push_back(std::move(made));
    t->sectionsAt[h.pid] = static_cast<uint16_t>(t->sections.size());
  }
  PidSections* b = sectionsOf(*t, h.pid);
  const int expected = (b->lastContinuity + 1) & 0x0F;
  if (b->lastContinuity >= 0 && h.continuity == b->lastContinuity) return;  // a duplicate packet
  if (b->lastContinuity >= 0 && h.continuity != expected && !h.discontinuity) b->collecting = false;
  b->lastContinuity = h.continuity;
  const uint8_t* p = packet + h.payloadAt;
  size_t n = kPacketBytes - h.payloadAt;
  if (!h.payloadStart) {
    if (b->collecting) {
      b->tainted = b->tainted || h.transportError;
      gather(t, h.pid, b, p, n);
    }
    return;
  }
  const size_t pointer = p[0];  // pointer_field: bytes of the section before that end here
  ++p;
  --n;
  if (pointer > n) {
    b->collecting = false;
    return;
  }
  if (b->collecting) {
    b->tainted = b->tainted || h.transportError;
    gather(t, h.pid, b, p, pointer);
  }
  p += pointer;
  n -= pointer;
  // Sections one behind the other, up to stuffing bytes 0xFF.
  while (n > 0 && p[0] != 0xFF) {
    b->have = 0;
    b->collecting = true;
    b->tainted = h.transportError;
    const size_t used = gather(t, h.pid, b, p, n);
    if (b->collecting) break;  // goes on in the next packet
    p += used;
    n -= used;
  }
}

bool programTablesComplete(const ProgramTables& t) {
  if (t.patVersion < 0) return false;
  for (int s = 0; s <= t.patLastSection; ++s)
    if ((t.patSectionsSeen[s >> 6] >> (s & 63) & 1) == 0) return false;
  for (int i = 0; i < t.pmtCount; ++i) {
    const PidSections* s = sectionsOf(t, t.pmtPids[static_cast<size_t>(i)]);
    if (s == nullptr || !s->pmtTaken) return false;
  }
  return true;
}

const Track* trackOn(const ProgramTables& t, uint16_t pid) {
  return t.trackAt[pid] != 0 ? &t.tracks[t.trackAt[pid] - 1u] : nullptr;
}

}  // namespace zaltrin::ts
