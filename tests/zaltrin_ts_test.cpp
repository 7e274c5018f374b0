// The repair of AC-3 and MP2 inside a transport stream: the packet pitch test, the program tables,
// a PID's payload as the ring's source (against a packet-by-packet model, read in order and
// at any offset), the plan in every shape of the file's ring, and the built zaltrin on the
// ffmpeg fixtures of tests/data: clean ones come out byte for byte, damaged ones with only
// the damaged frames changed, refusals leave the output alone; then the independent tools.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crc.hpp"
#include "detect.hpp"
#include "passes.hpp"
#include "ring.hpp"
#include "test_util.hpp"
#include "mp2.hpp"
#include "ts/mp2_format.hpp"
#include "ts/packet.hpp"
#include "ts/payload.hpp"
#include "ts/psi.hpp"
#include "ts/repair.hpp"
#include "ts_builders.hpp"

namespace {

using testutil::Bytes;
using namespace zaltrin;

const std::string kExe = ZALTRIN_EXE;
const std::string kData = TEST_DATA_DIR;
// The first line the program prints unless -q is given. Several tests compare the whole output
// text, so a change of the banner has to be made here too.
const std::string kBanner = "Zaltrin v0.1\n";

Bytes fixture(const std::string& name) { return testutil::readFile(kData + "/" + name); }

// The 188-byte packets of a fixture (pitch 188 or 192 with the packet 4 bytes in).
struct Packets {
  int pitch = 188;
  int syncAt = 0;
  // These point into the buffer given to packetsOf, which has to outlive them and must not be
  // resized meanwhile.
  std::vector<const uint8_t*> packets;
};

Packets packetsOf(const Bytes& file) {
  Packets p;
  // Byte 196 is the sync byte of the second packet when packets start 4 bytes in and repeat every
  // 192 bytes (4 + 192). Both bytes have to be 0x47, and the size test comes first so that neither
  // read leaves the buffer. Anything else is taken as pitch 188.
  if (file.size() > 196 && file[4] == 0x47 && file[196] == 0x47) {
    p.pitch = 192;
    p.syncAt = 4;
  }
  for (size_t at = 0; at + static_cast<size_t>(p.pitch) <= file.size(); at += static_cast<size_t>(p.pitch))
    p.packets.push_back(file.data() + at + p.syncAt);
  return p;
}

// The PID has 13 bits: the low five of byte 1 above all of byte 2. The upper three bits of byte 1
// are flags and are masked off, so bytes 0x41 0x01 give 0x101.
int pidOf(const uint8_t* p) { return (p[1] & 0x1F) << 8 | p[2]; }

// The model of a PID's PES payload: each packet's bytes behind its adaptation field, without
// the PES header where one begins (the fixtures repeat no packet and lose none).
Bytes payloadModel(const Bytes& file, int pid) {
  Bytes out;
  for (const uint8_t* p : packetsOf(file).packets) {
    // Bit 0x10 of byte 3 says that the packet has a payload. Packets with an adaptation field
    // alone add nothing to the model.
    if (pidOf(p) != pid || (p[3] & 0x10) == 0) continue;
    // The length in byte 4 does not count itself, hence 5 + p[4]: a field of length 1 puts the
    // payload at byte 6. Without an adaptation field it starts right behind the 4-byte header.
    size_t at = (p[3] & 0x20) != 0 ? 5 + p[4] : 4;
    // A PES header has nine fixed bytes, the last of which tells how many optional ones follow.
    // With a PTS alone that is 5, so 14 bytes are skipped.
    if ((p[1] & 0x40) != 0) at += 9 + p[at + 8];
    out.insert(out.end(), p + at, p + 188);
  }
  return out;
}

// Turns 188-byte packets into the other two layouts: four bytes in front of each packet for 192,
// sixteen behind it for 204. Any other pitch copies the packets unchanged, and an incomplete
// packet at the end is dropped.
Bytes tsWithPitch(const Bytes& ts188, int pitch) {
  Bytes out;
  for (size_t at = 0; at + 188 <= ts188.size(); at += 188) {
    if (pitch == 192) out.insert(out.end(), {0x00, 0x01, 0x02, 0x03});
    out.insert(out.end(), ts188.begin() + static_cast<long>(at), ts188.begin() + static_cast<long>(at) + 188);
    if (pitch == 204) out.insert(out.end(), 16, 0x55);
  }
  return out;
}

TEST(TransportStreamPitch, FromTheSyncBytesOfTheFirstPackets) {
  const Bytes ts = fixture("ts_ac3_atsc.ts");
  Bytes ts192Behind;  // 4 bytes behind each packet
  for (size_t at = 0; at < 188 * 6; at += 188) {
    ts192Behind.insert(ts192Behind.end(), ts.begin() + static_cast<long>(at), ts.begin() + static_cast<long>(at) + 188);
    ts192Behind.insert(ts192Behind.end(), 4, 0);
  }
  Bytes oneMissing = ts;
  // Breaks the sync byte of the fourth packet, at byte 564, which lies within the 2000 bytes that
  // its case hands over.
  oneMissing[3 * 188] = 0x46;
  const Bytes ac3 = fixture("stereo48_192k.ac3");
  const struct {
    const char* name;
    Bytes bytes;
    // How many of the bytes the function is told about, which may be fewer than the buffer holds:
    // 2000 bytes are ten whole packets of 188 or 192 bytes but nine of 204. With 188 there is no
    // second sync byte to confirm a pitch.
    size_t n;
    // The pitch expected, where 0 means that the bytes are not taken for a transport stream.
    int pitch;
  } cases[] = {
      {"188", ts, ts.size(), 188},
      {"192, timestamp in front", tsWithPitch(ts, 192), 2000, 192},
      {"192, 4 bytes behind", ts192Behind, ts192Behind.size(), 192},
      {"204", tsWithPitch(ts, 204), 2000, 204},
      {"m2ts fixture", fixture("ts_ac3_m2ts.m2ts"), 2000, 192},
      {"a sync byte missing in the first packets", oneMissing, 2000, 0},
      {"one packet only", ts, 188, 0},
      {"AC-3", ac3, 2000, 0},
      {"empty", ts, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(transportStreamPitch(c.bytes.data(), c.n), c.pitch) << c.name;
  // Both 192-byte layouts have the same pitch and differ only in where the packet starts within
  // it, so syncAt needs checks of its own.
  EXPECT_EQ(ts::packetLayoutOf(cases[1].bytes.data(), 2000).syncAt, 4);
  EXPECT_EQ(ts::packetLayoutOf(ts192Behind.data(), ts192Behind.size()).syncAt, 0);
}

// The PAT of one program, and a PMT of program 1 with PCR_PID 0x100, each in one packet whose
// continuity_counter is its version.
using Entry = tsbuild::EsEntry;

Bytes patPacket(uint8_t version, uint16_t pmtPid) {
  uint8_t cc = version;
  return tsbuild::packetize(0, &cc, {tsbuild::makeSection(0x00, 0x0001, version, tsbuild::patBody({{1, pmtPid}}))})[0];
}

Bytes pmtPacket(uint16_t pid, uint8_t version, const std::vector<Entry>& entries) {
  uint8_t cc = version;
  return tsbuild::packetize(pid, &cc, {tsbuild::makeSection(0x02, 0x0001, version, tsbuild::pmtBody(0x100, entries))})[0];
}

std::map<uint16_t, ts::AudioFormat> tracksOf(const std::vector<Bytes>& packets) {
  ts::ProgramTables tables;
  // All packets go into the same tables in the order given, so a PAT has to come before the PMT
  // whose PID it names. The order also decides which version of a table is seen first.
  for (const Bytes& p : packets) ts::takeProgramPacket(&tables, ts::readPacketHeader(p.data()), p.data());
  std::map<uint16_t, ts::AudioFormat> found;
  for (int i = 0; i < tables.trackCount; ++i) found[tables.tracks[i].pid] = tables.tracks[i].format;
  return found;
}

// Copies the 188 bytes of each packet alone, so a recording with 192-byte packets reaches the
// table code without its 4-byte prefixes.
std::map<uint16_t, ts::AudioFormat> tracksOf(const Bytes& file) {
  std::vector<Bytes> packets;
  for (const uint8_t* p : packetsOf(file).packets) packets.emplace_back(p, p + 188);
  return tracksOf(packets);
}

TEST(ProgramTables, AudioTracksAsEachSignallingNamesThem) {
  using F = ts::AudioFormat;
  using Tracks = std::map<uint16_t, F>;
  EXPECT_EQ(tracksOf(fixture("ts_ac3_atsc.ts")), (Tracks{{0x101, F::Ac3}}));
  EXPECT_EQ(tracksOf(fixture("ts_ac3_dvb.ts")), (Tracks{{0x101, F::Ac3}}));
  EXPECT_EQ(tracksOf(fixture("ts_ac3_two_dvb_null.ts")), (Tracks{{0x101, F::Ac3}, {0x102, F::Ac3}}));
  EXPECT_EQ(tracksOf(fixture("ts_ac3_m2ts.m2ts")), (Tracks{{0x1100, F::Ac3}}));
  EXPECT_EQ(tracksOf(fixture("ts_eac3.ts")), (Tracks{{0x101, F::Eac3}}));
  EXPECT_EQ(tracksOf(fixture("sample.ts")), (Tracks{{0x101, F::Mp2}}));
  EXPECT_EQ(tracksOf(fixture("ts_mp2_ac3.ts")), (Tracks{{0x101, F::Mp2}, {0x102, F::Ac3}}));
  EXPECT_EQ(tracksOf(fixture("ts_mp2_m2ts.m2ts")), (Tracks{{0x101, F::Mp2}}));

  const Bytes registration = {0x05, 0x04, 'A', 'C', '-', '3'};
  const Bytes ac3Descriptor = {0x6A, 0x01, 0x00};
  const Bytes eac3Descriptor = {0x7A, 0x01, 0x00};
  const struct {
    const char* name;
    std::vector<Entry> entries;
    Tracks tracks;
  } cases[] = {
      {"ATSC stream_type 0x81", {{0x81, 0x44, {}}}, {{0x44, F::Ac3}}},
      {"private PES with the AC-3 descriptor", {{0x06, 0x44, ac3Descriptor}}, {{0x44, F::Ac3}}},
      {"private PES, registration AC-3", {{0x06, 0x44, registration}}, {{0x44, F::Ac3}}},
      {"private PES, no descriptor: no audio the repair knows", {{0x06, 0x44, {}}}, {}},
      {"ATSC E-AC-3 0x87", {{0x87, 0x45, {}}}, {{0x45, F::Eac3}}},
      {"private PES with the enhanced AC-3 descriptor", {{0x06, 0x45, eac3Descriptor}}, {{0x45, F::Eac3}}},
      {"MPEG-1 audio and video", {{0x03, 0x46, {}}, {0x02, 0x47, {}}}, {{0x46, F::Mp2}}},
      {"MPEG-2 audio", {{0x04, 0x46, {}}}, {{0x46, F::Mp2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(tracksOf({patPacket(0, 0x100), pmtPacket(0x100, 0, c.entries)}), c.tracks) << c.name;

  // A section whose CRC_32 does not match is not taken; a new version is followed, and a
  // track once named stays a track.
  Bytes bad = pmtPacket(0x100, 0, {{0x81, 0x44, {}}});
  bad[20] ^= 0x01;
  EXPECT_EQ(tracksOf({patPacket(0, 0x100), bad}), Tracks{});
  EXPECT_EQ(tracksOf({patPacket(0, 0x100), pmtPacket(0x100, 0, {{0x81, 0x44, {}}}), pmtPacket(0x100, 0, {{0x81, 0x48, {}}}),
                      pmtPacket(0x100, 1, {{0x81, 0x49, {}}})}),
            (Tracks{{0x44, F::Ac3}, {0x49, F::Ac3}}));
  // A PMT on a PID that the PAT names only in its next version.
  EXPECT_EQ(tracksOf({patPacket(0, 0x100), patPacket(1, 0x200), pmtPacket(0x200, 0, {{0x81, 0x44, {}}})}),
            (Tracks{{0x44, F::Ac3}}));
}

// The file's ring and cursor as a pass opens them, and a PID's payload as a source over its
// front, with the other audio PID's beside it (0x101 for 0x102).
struct SourceOver {
  // The members refer to one another: front is given the cursor owned by file, and both sources
  // are given the address of front. An object must therefore stay where it was built, not be
  // copied or moved, and file has to be opened first. The descriptor remains the caller's.
  PassInput file;
  ts::PayloadFront front;
  ts::PayloadSource source;
  ts::PayloadSource other;
  SourceOver(int fd, const Bytes& bytes, uint16_t pid, size_t blockBytes) {
    PassShape shape;
    shape.readers = 2;
    shape.blockBytes = blockBytes;
    file.open(fd, static_cast<int64_t>(bytes.size()), false, false, shape);
    ts::startPayloadFront(&front, file.cursor.get(), ts::packetLayoutOf(bytes.data(), bytes.size()),
                          static_cast<int64_t>(bytes.size()));
    ts::startPayloadSource(&source, &front, pid);
    // In the two-track recording this puts a second PID on the same front while the first is read.
    // The m2ts recording has its audio on 0x1100 instead, so there this source is for a PID that
    // is not among its audio tracks.
    ts::startPayloadSource(&other, &front, 0x101);
  }
};

TEST(PayloadSource, HandsOutThePidsPesPayloadInOrderAndAtAnyOffset) {
  for (const char* name : {"ts_ac3_two_dvb_null.ts", "ts_ac3_m2ts.m2ts"}) {
    SCOPED_TRACE(name);
    const Bytes file = fixture(name);
    const uint16_t pid = std::string(name).find("m2ts") != std::string::npos ? 0x1100 : 0x102;
    const Bytes model = payloadModel(file, pid);
    // Guards against a model that is empty or tiny, which would make the comparisons below say
    // little. It also makes payload offset 5000, looked up later, a valid one.
    ASSERT_GT(model.size(), 10000u);
    const int fd = open((kData + "/" + name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Through a ring read in order, in blocks that cut packets anywhere.
    for (const size_t blockBytes : {size_t{4096}, size_t{1} << 20}) {
      SourceOver over(fd, file, pid, blockBytes);
      repair::RingShape rs;
      // This second ring runs over the payload, not the file. Its odd block size makes the reads
      // start and end at places unrelated to the packets or the file's own blocks.
      rs.blockBytes = 777;
      rs.lookahead = 5;
      repair::RingInput in;
      in.positional = false;
      in.read = ts::readPayload;
      in.readContext = &over.source;
      repair::Ring* ring = repair::ringOpen(rs, in);
      Bytes got;
      for (uint64_t b = 0;; ++b) {
        // Reader 0 takes block b, copies the bytes that are the block's own, and reads the last
        // flag before ringPass moves it on to b + 1. Nothing is read through k after that call,
        // and this order should be kept.
        const repair::RingBlock* k = repair::ringTake(ring, 0, b);
        got.insert(got.end(), k->data, k->data + k->own);
        const bool last = k->last;
        repair::ringPass(ring, 0, b + 1);
        if (last) break;
      }
      repair::ringClose(ring);
      EXPECT_TRUE(got == model) << "block " << blockBytes;
      // Every packet left a piece, in payload order, and the file offsets point at the bytes.
      int64_t at = 0;
      for (const ts::PayloadPiece& k : over.source.pieces) {
        // Each piece has to start where the one before it ended. A hole, an overlap or a swapped
        // pair fails here, and the sum afterwards shows that nothing is missing at the end.
        ASSERT_EQ(k.payloadAt, at);
        at += k.bytes;
      }
      EXPECT_EQ(at, static_cast<int64_t>(model.size()));
      const int64_t off = ts::fileOffsetOf(over.source, 5000);
      // Has to hold before the cast below, since a negative offset would turn into a huge index.
      ASSERT_GE(off, 0);
      EXPECT_EQ(file[static_cast<size_t>(off)], model[5000]);
    }
    // At random offsets, backwards too: the same bytes.
    SourceOver over(fd, file, pid, 4096);
    // The fixed seed gives the same 200 offsets in each run, so a failure can be repeated.
    std::mt19937 rng(23);
    for (int i = 0; i < 200; ++i) {
      // The offset is below the model's size, so at least one byte can be read. The length is 1 to
      // 3000 and may reach past the end, in which case a short read is right: with 100 bytes left
      // and 3000 wanted, 100 are expected.
      const size_t at = rng() % model.size();
      const size_t want = 1 + rng() % 3000;
      Bytes got(want);
      const repair::ReadResult r = ts::readPayload(&over.source, got.data(), want, static_cast<int64_t>(at));
      ASSERT_EQ(r.error, 0);
      ASSERT_EQ(r.bytes, std::min(want, model.size() - at));
      ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(r.bytes), model.begin() + static_cast<long>(at)))
          << "at " << at;
    }
    close(fd);
  }
}

bool sameEdit(const ts::PayloadEdit& a, const ts::PayloadEdit& b) {
  return a.kind == b.kind && a.at == b.at && a.bytes == b.bytes &&
         std::equal(a.recipe.bytes, a.recipe.bytes + ts::kRecipeBytes, b.recipe.bytes);
}

TEST(TransportStreamPlan, TheSameInEveryShapeOfTheFilesRing) {
  ac3_crc_init();
  for (const char* name : {"ts_ac3_two_dvb_null_tei.ts", "ts_ac3_atsc_flip.ts", "ts_ac3_m2ts_tei.m2ts"}) {
    SCOPED_TRACE(name);
    const int fd = open((kData + "/" + name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const Bytes file = fixture(name);
    const ts::PacketLayout layout = ts::packetLayoutOf(file.data(), file.size());
    std::vector<ts::TsPlan> plans;
    // Four shapes with 0, 1 or 3 readers. The blocks go from 200 bytes, hardly more than one
    // packet, to 1 MiB, and 200, 1000 and 4096 all cut packets apart.
    for (const auto& shape : {std::make_pair(0, size_t{1} << 20), std::make_pair(0, size_t{1000}),
                              std::make_pair(3, size_t{4096}), std::make_pair(1, size_t{200})}) {
      PassShape s;
      s.readers = shape.first;
      s.blockBytes = shape.second;
      // Each plan gets a temporary file for its messages, which is gone once closed. The texts are
      // not compared, only the plans.
      FILE* messages = std::tmpfile();
      plans.push_back(ts::planTransportStream(fd, layout, s, messages));
      std::fclose(messages);
    }
    // The first plan is the reference for all of them, itself included. The track count is
    // asserted before the loop below indexes plans[0].tracks.
    for (const ts::TsPlan& plan : plans) {
      ASSERT_EQ(plan.verdict, ts::TsVerdict::Repairable);
      ASSERT_EQ(plan.tracks.size(), plans[0].tracks.size());
      EXPECT_EQ(plan.clearErrorAt, plans[0].clearErrorAt);
      for (size_t t = 0; t < plan.tracks.size(); ++t) {
        const std::vector<ts::PayloadEdit>& a = plan.tracks[t].edits;
        const std::vector<ts::PayloadEdit>& b = plans[0].tracks[t].edits;
        // The form with both ends also compares the lengths, so a plan with fewer or more edits
        // fails instead of matching as far as the shorter one goes.
        EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end(), sameEdit));
        EXPECT_GT(plan.tracks[0].counts.intact, 20u);
      }
    }
    // At least the first or the last track must have edits. Otherwise the comparison above could
    // pass on empty lists alone.
    EXPECT_FALSE(plans[0].tracks[0].edits.empty() && plans[0].tracks.back().edits.empty());
    close(fd);
  }
}

// The file's readers note the PID of every unit that starts in their block, and the front
// passes over the packets no one looks into by those notes alone. A sync byte missing in the
// last unit that starts in a block (which ends in the next block; of 192-byte units, these
// blocks have its sync byte in the next too), in the first unit of the next block, or in the
// file's last unit is found at that unit; a last unit cut short by the end is left as it is.
// With and without reader threads, on the walk that the survey rides along with and on the
// survey alone (a PID asked for that no track has). The blocks are larger than the bytes read
// behind them, which the front takes the first units of the next block from.
TEST(TransportStreamPlan, TheBlocksNotesMissNoUnitAtTheirEdges) {
  ac3_crc_init();
  constexpr size_t kBlock = 12098;
  for (const char* name : {"ts_ac3_atsc.ts", "ts_ac3_m2ts.m2ts"}) {
    SCOPED_TRACE(name);
    const Bytes clean = fixture(name);
    const ts::PacketLayout layout = ts::packetLayoutOf(clean.data(), clean.size());
    const size_t pitch = static_cast<size_t>(layout.pitch);
    const size_t syncAt = static_cast<size_t>(layout.syncAt);
    const size_t units = clean.size() / pitch;
    ASSERT_EQ(clean.size() % pitch, 0u);
    ASSERT_GT(clean.size(), 3 * kBlock);
    struct Case {
      std::string what;
      Bytes input;
      int64_t misalignedAt;  // -1: none, and the plan reads up to the end
      int64_t mendedAt = -1;  // a unit whose sync byte alone was wrong, taken as damaged
    };
    std::vector<Case> cases;
    std::vector<size_t> missing = {units - 1};
    for (const size_t edge : {kBlock, 2 * kBlock}) {
      const size_t last = (edge - 1) / pitch;
      ASSERT_GT((last + 1) * pitch, edge);
      if (syncAt > 0) {
        ASSERT_GE(last * pitch + syncAt, edge);
      }
      missing.insert(missing.end(), {last, last + 1});
    }
    // One sync byte missing between units in their places is a damaged packet; two in a row, or
    // the last unit's, a lost alignment.
    for (const size_t k : missing) {
      Bytes input = clean;
      input[k * pitch + syncAt] = 0x00;
      const int64_t at = static_cast<int64_t>(k * pitch);
      if (k + 1 == units) {
        cases.push_back({"sync byte missing in the last unit", input, at});
        continue;
      }
      cases.push_back({"sync byte missing in unit " + std::to_string(k), input, -1, at});
      input[(k + 1) * pitch + syncAt] = 0x00;
      cases.push_back({"sync bytes missing in units " + std::to_string(k) + " and behind", input, at});
    }
    cases.push_back({"last unit cut short", Bytes(clean.begin(), clean.end() - static_cast<long>(pitch / 2)), -1});
    testutil::TempDir dir;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      testutil::writeFile(dir.file("in.ts"), c.input);
      const int fd = open(dir.file("in.ts").c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      for (const int readers : {0, 2}) {
        for (const std::vector<uint16_t>& pids : {std::vector<uint16_t>{}, std::vector<uint16_t>{0x1FF0}}) {
          SCOPED_TRACE("readers " + std::to_string(readers) + (pids.empty() ? ", walked" : ", survey alone"));
          PassShape shape;
          shape.readers = readers;
          shape.blockBytes = kBlock;
          FILE* messages = std::tmpfile();
          const ts::TsPlan plan = ts::planTransportStream(fd, layout, shape, messages, pids);
          std::fclose(messages);
          if (c.misalignedAt >= 0) {
            EXPECT_EQ(plan.verdict, ts::TsVerdict::NotAligned);
            EXPECT_EQ(plan.misalignedAt, c.misalignedAt);
          } else {
            EXPECT_EQ(plan.verdict, pids.empty() ? ts::TsVerdict::Repairable : ts::TsVerdict::NoAc3Track);
            EXPECT_EQ(plan.end, static_cast<int64_t>(c.input.size()));
            if (pids.empty()) {
              ASSERT_EQ(plan.mendedSync.size(), c.mendedAt >= 0 ? 1u : 0u);
              if (c.mendedAt >= 0) {
                EXPECT_EQ(plan.mendedSync[0].unit, c.mendedAt);
              }
            }
          }
        }
      }
      close(fd);
    }
  }
}

// The plan is made first, then the same path is written again while the descriptor stays open, and
// only then does the repair run. Bytes added behind the planned end leave the repair valid and are
// counted in unreadBytes. A changed byte at an unchanged length has to be noticed.
TEST(TransportStreamPlan, AnInputChangedAfterThePlanIsNotRepairedAsPlanned) {
  ac3_crc_init();
  const Bytes input = fixture("ts_ac3_atsc_tei.ts");
  const struct {
    const char* name;
    size_t grow;       // bytes added behind it
    bool rewrite;      // its bytes rewritten in place (a later modification time)
    RepairStatus status;
  } cases[] = {
      {"unchanged", 0, false, RepairStatus::Completed},
      {"grown", 188 * 3, false, RepairStatus::Completed},
      {"rewritten", 0, true, RepairStatus::InputChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    testutil::writeFile(dir.file("in.ts"), input);
    const int fd = open(dir.file("in.ts").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    FILE* messages = std::tmpfile();
    PassShape shape;
    const ts::TsPlan plan = ts::planTransportStream(fd, ts::packetLayoutOf(input.data(), input.size()), shape, messages);
    ASSERT_EQ(plan.verdict, ts::TsVerdict::Repairable);
    Bytes changed = input;
    changed.insert(changed.end(), input.begin(), input.begin() + static_cast<long>(c.grow));
    if (c.rewrite) changed[5000] ^= 0xFF;
    if (c.grow > 0 || c.rewrite) {
      testutil::writeFile(dir.file("in.ts"), changed);
      // Both writes could fall within one tick of the file system's clock, so the modification
      // time is moved 10 s past the one in the plan. UTIME_OMIT leaves the access time alone. The
      // grown file gets the later time too and is still expected to complete, so a new time alone
      // is no reason to refuse.
      const struct timespec later[2] = {{0, UTIME_OMIT}, {plan.snapshot.mtimeSeconds + 10, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, dir.file("in.ts").c_str(), later, 0), 0);
    }
    const int out = open(dir.file("out.ts").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const RepairResult r = ts::repairTransportStream(fd, out, plan, shape, messages);
    EXPECT_EQ(r.status, c.status);
    // The grown case adds three packets, so 564 bytes are reported as unread; the other two report
    // 0.
    EXPECT_EQ(r.unreadBytes, static_cast<int64_t>(c.grow));
    close(out);
    close(fd);
    std::fclose(messages);
  }
}

struct Outcome {
  std::string out;
  int status;
  Bytes output;
  bool outputExists;
};

// `zaltrin [options] in out` on `input`; out holds `before` first where given.
Outcome repair(const Bytes& input, const std::vector<std::string>& options = {}, const Bytes* before = nullptr) {
  // The directory belongs to this call, so the output is read into the Outcome before the function
  // returns. The input is named in.ts whatever it holds, raw AC-3 and 192-byte packets included,
  // and the expected messages use that name.
  testutil::TempDir dir;
  testutil::writeFile(dir.file("in.ts"), input);
  if (before != nullptr) testutil::writeFile(dir.file("out.ts"), *before);
  std::vector<std::string> args = options;
  args.insert(args.end(), {"in.ts", "out.ts"});
  const auto r = testutil::run(kExe, args, dir.path(), "zaltrin");
  // Kept apart from the bytes because a missing output and an empty one would both give empty
  // Bytes.
  const bool exists = testutil::fileExists(dir.file("out.ts"));
  return {r.out, r.status, exists ? testutil::readFile(dir.file("out.ts")) : Bytes{}, exists};
}

struct Counts {
  // Tests fill this by position, so the order of the fields matters: Counts{61, 2, 0, 0, 0, 2, 2}
  // is 61 intact, 2 replaced, and 2 flags cleared of 2. Fields that are left out are 0.
  int intact = 0, replaced = 0, inserted = 0, packets = 0, gaps = 0, cleared = 0, errors = 0;
};

// The summary line of a track of AC-3 or (`mp2`) of MP2, which restores no sync word.
std::string summaryLine(int pid, const Counts& k, bool mp2 = false) {
  char line[320];
  std::snprintf(line, sizeof line,
                "PID 0x%04X (%s): frames intact: %d, replaced with silence: %d, lost frames inserted: %d in %d packets, "
                "%sgaps left: %d, transport_error_indicator cleared: %d of %d, scrambled packets left: 0\n",
                pid, mp2 ? "MP2" : "AC-3", k.intact, k.replaced, k.inserted, k.packets, mp2 ? "" : "sync words restored: 0, ",
                k.gaps, k.cleared, k.errors);
  return line;
}

TEST(TransportStreamRepair, CleanRecordingsComeOutByteForByte) {
  const struct {
    const char* name;
    std::vector<int> pids;
    int frames;
  } cases[] = {
      {"ts_ac3_atsc.ts", {0x101}, 63},          {"ts_ac3_dvb.ts", {0x101}, 63},
      {"ts_ac3_atsc_null.ts", {0x101}, 63},     {"ts_ac3_two_dvb_null.ts", {0x101, 0x102}, 32},
      {"ts_ac3_m2ts.m2ts", {0x1100}, 63},       {"ts_ac3_atsc_dropvideo.ts", {0x101}, 63},
      {"ts_ac3_longpes.ts", {0x101}, 32},       {"ts_ac3_wrap.ts", {0x101}, 63},
  };
  for (const auto& c : cases) {
    const Bytes input = fixture(c.name);
    // Without damage the two modes must not differ, neither in the bytes nor in the summary.
    for (const std::vector<std::string>& options : {std::vector<std::string>{}, std::vector<std::string>{"--robust"}}) {
      const Outcome o = repair(input, options);
      std::string want = kBanner;
      for (const int pid : c.pids) want += summaryLine(pid, Counts{c.frames});
      EXPECT_EQ(o.status, 0) << c.name;
      // The whole output is compared, so any message about a repair fails the test. The summaries
      // are expected in the order of the PIDs in the table.
      EXPECT_EQ(o.out, want) << c.name;
      EXPECT_TRUE(o.output == input) << c.name;
    }
  }
}

// The AC-3 frames of a PID's payload at the places the frames of `clean` (laid back to back as
// ffmpeg muxes them) have.
std::vector<Bytes> framesOf(const Bytes& payload, const Bytes& clean) {
  std::vector<Bytes> frames;
  // The cuts come from the size codes in clean, since a damaged header could give a wrong length
  // and shift each frame behind it. payload therefore has to be at least as long as clean, and
  // clean needs valid size codes, because a size of 0 would keep the loop in place. A frame cut
  // off by the end of the recording is kept as a shorter one.
  for (size_t at = 0; at + 5 <= clean.size();) {
    const FrameSizes z = sizeLookup(clean[at + 4] >> 6, clean[at + 4] & 0x3F);
    const size_t end = std::min(clean.size(), at + 2 * static_cast<size_t>(z.words));
    frames.emplace_back(payload.begin() + static_cast<long>(at), payload.begin() + static_cast<long>(end));
    at = end;
  }
  return frames;
}

TEST(TransportStreamRepair, OnlyDamagedFramesChangeAndBecomeSilence) {
  ac3_crc_init();
  const struct {
    const char* damaged;
    const char* clean;
    std::vector<int> replaced;  // per PID
    std::vector<int> errors;    // packets with transport_error_indicator set, per PID
  } cases[] = {
      {"ts_ac3_atsc_tei.ts", "ts_ac3_atsc.ts", {2}, {2}},
      {"ts_ac3_atsc_flip.ts", "ts_ac3_atsc.ts", {5}, {0}},
      {"ts_ac3_two_dvb_null_tei.ts", "ts_ac3_two_dvb_null.ts", {3, 2}, {2, 2}},
      {"ts_ac3_two_dvb_null_flip.ts", "ts_ac3_two_dvb_null.ts", {5, 5}, {0, 0}},
      {"ts_ac3_m2ts_tei.m2ts", "ts_ac3_m2ts.m2ts", {4}, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damaged);
    const Bytes input = fixture(c.damaged);
    const Bytes clean = fixture(c.clean);
    const Outcome o = repair(input);
    ASSERT_EQ(o.status, 0) << o.out;
    // Replacing frames adds and removes nothing, so packet i of the output can be compared with
    // packet i of the input.
    ASSERT_EQ(o.output.size(), input.size());
    const Packets in = packetsOf(input);
    const Packets out = packetsOf(o.output);
    // The audio PIDs come from the clean recording, so damage cannot change which packets are held
    // to which rule.
    const std::map<uint16_t, ts::AudioFormat> tracks = tracksOf(clean);
    std::vector<int> pids;
    for (const auto& t : tracks) pids.push_back(t.first);
    // Every other packet as it came; the audio packets keep their headers, adaptation fields
    // and PES headers, and lose only the transport_error_indicator.
    for (size_t i = 0; i < in.packets.size(); ++i) {
      const uint8_t* a = in.packets[i];
      const uint8_t* b = out.packets[i];
      // The bytes in front of the packet, four in the 192-byte recording. With syncAt 0 nothing is
      // compared and the result is 0.
      ASSERT_EQ(std::memcmp(a - in.syncAt, b - out.syncAt, static_cast<size_t>(in.syncAt)), 0) << "packet " << i;
      if (tracks.count(static_cast<uint16_t>(pidOf(a))) == 0) {
        ASSERT_EQ(std::memcmp(a, b, 188), 0) << "packet " << i;
        continue;
      }
      EXPECT_EQ(b[1] & 0x80, 0) << "packet " << i;
      // Everything in byte 1 except the top bit stays: 0xC1 becomes 0x41, with the start flag and
      // the PID bits kept.
      EXPECT_EQ(a[1] & 0x7F, b[1]);
      EXPECT_EQ(a[2], b[2]);
      EXPECT_EQ(a[3], b[3]);
    }
    int pidIndex = 0;
    std::string summaries;
    for (const int pid : pids) {
      const Bytes cleanPayload = payloadModel(clean, pid);
      const std::vector<Bytes> original = framesOf(cleanPayload, cleanPayload);
      const std::vector<Bytes> damaged = framesOf(payloadModel(input, pid), cleanPayload);
      const std::vector<Bytes> repaired = framesOf(payloadModel(o.output, pid), cleanPayload);
      ASSERT_EQ(repaired.size(), original.size());
      int replaced = 0;
      for (size_t f = 0; f < original.size(); ++f) {
        // Comparing the damaged input with the clean recording tells which frames the damage
        // reached. The repair must return the others exactly, and the count of the rest has to
        // match the table, so it is known independently of what the program reports.
        if (damaged[f] == original[f]) {
          EXPECT_TRUE(repaired[f] == original[f]) << "PID " << pid << " frame " << f;
          continue;
        }
        ++replaced;
        EXPECT_EQ(repaired[f].size(), original[f].size());
        EXPECT_TRUE(checkWordsPass(repaired[f].data(), sizeLookup(repaired[f][4] >> 6, repaired[f][4] & 0x3F)));
        EXPECT_EQ(repaired[f][4], original[f][4]);
      }
      EXPECT_EQ(replaced, c.replaced[pidIndex]) << "PID " << pid;
      Counts k;
      k.intact = static_cast<int>(original.size()) - replaced;
      k.replaced = replaced;
      // Each packet that arrived with the flag is expected to leave without it, so both numbers
      // are the same.
      k.cleared = k.errors = c.errors[pidIndex];
      summaries += summaryLine(pid, k);
      ++pidIndex;
    }
    // The summaries are searched for as one block, so they have to follow each other in PID order.
    // The lines about single frames come on top of them and make a comparison of the whole text
    // unsuitable.
    EXPECT_NE(o.out.find(summaries), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(") replaced with silence\n"), std::string::npos);
    // A repair of the repair changes nothing.
    const Outcome again = repair(o.output);
    EXPECT_TRUE(again.output == o.output);
  }
}

// With --robust a damaged or lost frame is the intact frame before it, byte for byte (repeats
// of repeats included); --conceal=silence gives the default repair's silence.
TEST(TransportStreamRepair, RobustRepeatsTheLastIntactFrame) {
  ac3_crc_init();
  const struct {
    const char* damaged;
    const char* clean;
    const char* line;  // a line of the repeat
  } cases[] = {
      {"ts_ac3_atsc_tei.ts", "ts_ac3_atsc.ts", "PID 0x0101: frame at 00:00:00.224 (byte 10580) replaced with the frame at 00:00:00.192\n"},
      {"ts_ac3_atsc_flip.ts", "ts_ac3_atsc.ts", ") replaced with the frame at "},
      {"ts_ac3_atsc_droppes.ts", "ts_ac3_atsc.ts", "inserted as a repeat of the frame at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damaged);
    const Bytes input = fixture(c.damaged);
    const Outcome o = repair(input, {"--robust"});
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_NE(o.out.find(c.line), std::string::npos) << o.out;
    const Bytes cleanPayload = payloadModel(fixture(c.clean), 0x101);
    const std::vector<Bytes> original = framesOf(cleanPayload, cleanPayload);
    const std::vector<Bytes> repaired = framesOf(payloadModel(o.output, 0x101), cleanPayload);
    ASSERT_EQ(repaired.size(), original.size());
    int repeats = 0;
    // Starts at 1 because the first frame has no earlier one to repeat.
    for (size_t f = 1; f < repaired.size(); ++f) {
      if (repaired[f] == original[f]) continue;
      ++repeats;
      // The comparison is with the repaired neighbour, not the original one. If frames 5 and 6 are
      // both damaged, 5 equals 4 and 6 equals 5, so the chain leads back to the last intact frame.
      EXPECT_TRUE(repaired[f] == repaired[f - 1]) << "frame " << f;
    }
    // Without this, a fixture whose frames all match the original would pass with nothing tested.
    EXPECT_GT(repeats, 0);
    // --conceal=silence has to win over the repeating that --robust brings, with the complete
    // output equal to that of a run without options.
    const Outcome silence = repair(input, {"--robust", "--conceal=silence"});
    EXPECT_TRUE(silence.output == repair(input).output);
  }
}

// The packets of `file` other than those of `pids` and the null packets, in order.
std::vector<Bytes> otherPackets(const Bytes& file, const std::vector<int>& pids) {
  std::vector<Bytes> out;
  // Null packets are left out because inserted audio may take their places, so their number can
  // change. The copies begin at q - syncAt and so include the 4-byte prefix of a 192-byte packet.
  const Packets p = packetsOf(file);
  for (const uint8_t* q : p.packets)
    if (std::find(pids.begin(), pids.end(), pidOf(q)) == pids.end() && pidOf(q) != 0x1FFF)
      out.emplace_back(q - p.syncAt, q + 188);
  return out;
}

TEST(TransportStreamRepair, LostAudioPacketsAreFilledSoThatEveryFrameIsBack) {
  ac3_crc_init();
  const struct {
    const char* damaged;
    const char* clean;
    bool nullsTaken;  // the inserted packets take the places of null packets: the size stays
  } cases[] = {
      {"ts_ac3_atsc_drop1.ts", "ts_ac3_atsc.ts", false},       // inside a PES
      {"ts_ac3_atsc_drop5.ts", "ts_ac3_atsc.ts", false},       // five times inside a PES
      {"ts_ac3_atsc_droppes.ts", "ts_ac3_atsc.ts", false},     // a whole PES
      {"ts_ac3_atsc_droppesstart.ts", "ts_ac3_atsc.ts", false},  // the packet with a PES header
      {"ts_ac3_two_dvb_null_droppes.ts", "ts_ac3_two_dvb_null.ts", true},
      {"ts_ac3_m2ts_drop1.m2ts", "ts_ac3_m2ts.m2ts", false},   // 192-byte packets
      {"ts_ac3_longpes_drop1.ts", "ts_ac3_longpes.ts", false},  // PES packets of 8 KiB: a gap
      {"ts_ac3_longpes_drop5.ts", "ts_ac3_longpes.ts", false},  // learns its loss only later
      // 20 in a row with a PES header: the counter cannot tell 20 from 4, the PTS behind can
      {"ts_ac3_atsc_drop20.ts", "ts_ac3_atsc.ts", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damaged);
    const Bytes input = fixture(c.damaged);
    const Bytes clean = fixture(c.clean);
    const Outcome o = repair(input);
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(o.out.find("left as it is"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("gaps left: 0,"), std::string::npos) << o.out;
    EXPECT_EQ(o.output.size(), c.nullsTaken ? input.size() : clean.size());
    std::vector<int> pids;
    for (const auto& t : tracksOf(clean)) pids.push_back(t.first);
    EXPECT_TRUE(otherPackets(o.output, pids) == otherPackets(input, pids));
    for (const int pid : pids) {
      SCOPED_TRACE(pid);
      // The continuity_counter runs without a gap, and every frame is the original's or
      // silence of its length.
      int last = -1;
      for (const uint8_t* q : packetsOf(o.output).packets) {
        if (pidOf(q) != pid) continue;
        if (last >= 0) {
          ASSERT_EQ(q[3] & 0x0F, (last + 1) & 0x0F);
        }
        last = q[3] & 0x0F;
      }
      const Bytes cleanPayload = payloadModel(clean, pid);
      const Bytes repairedPayload = payloadModel(o.output, pid);
      ASSERT_EQ(repairedPayload.size(), cleanPayload.size());
      const std::vector<Bytes> original = framesOf(cleanPayload, cleanPayload);
      const std::vector<Bytes> repaired = framesOf(repairedPayload, cleanPayload);
      int silence = 0;
      for (size_t f = 0; f < original.size(); ++f) {
        if (repaired[f] == original[f]) continue;
        ++silence;
        EXPECT_EQ(repaired[f][4], original[f][4]) << "frame " << f;
        EXPECT_TRUE(checkWordsPass(repaired[f].data(), sizeLookup(repaired[f][4] >> 6, repaired[f][4] & 0x3F)));
      }
      EXPECT_GT(silence, 0);
      EXPECT_LE(silence, 8);
    }
  }
}

TEST(TransportStreamRepair, ALossWithNothingToGoByIsLeftWithAMessage) {
  // The recording that lost a whole PES, its next PES header marked as a new time base or its
  // PTS moved 10 s on; a PES header lost with 20 packets of its PES of 46 (more than the
  // counter can count); three audio packets scrambled; the PES lost where the 33-bit PTS wraps.
  const Bytes droppes = fixture("ts_ac3_atsc_droppes.ts");
  size_t gap = 0;  // the first audio packet behind the loss
  int last = -1;
  for (size_t at = 0; at < droppes.size() && gap == 0; at += 188) {
    if (pidOf(&droppes[at]) != 0x101) continue;
    if (last >= 0 && (droppes[at + 3] & 0x0F) != ((last + 1) & 0x0F)) gap = at;
    last = droppes[at + 3] & 0x0F;
  }
  ASSERT_NE(gap, 0u);
  ASSERT_EQ(droppes[gap + 4], 1);  // an adaptation field of flags alone
  Bytes newTimeBase = droppes;
  newTimeBase[gap + 5] |= 0x80;  // discontinuity_indicator
  Bytes ptsStep = droppes;
  ptsStep[gap + 6 + 10] ^= 0x10;  // PTS bits 29..22: about 10 s on
  const Bytes longPes = fixture("ts_ac3_longpes.ts");
  Bytes headLost;
  int starts = 0, dropped = 0;
  for (size_t at = 0; at + 188 <= longPes.size(); at += 188) {
    const bool audio = pidOf(&longPes[at]) == 0x101;
    if (audio && (longPes[at + 1] & 0x40) != 0) ++starts;
    if (audio && starts == 2 && dropped < 20) {
      ++dropped;
      continue;
    }
    headLost.insert(headLost.end(), longPes.begin() + static_cast<long>(at), longPes.begin() + static_cast<long>(at) + 188);
  }
  ASSERT_EQ(dropped, 20);
  Bytes scrambled = fixture("ts_ac3_atsc.ts");
  int flagged = 0;
  for (size_t at = 188 * 100; at < scrambled.size() && flagged < 3; at += 188)
    if (pidOf(&scrambled[at]) == 0x101 && (scrambled[at + 1] & 0x40) == 0 && ++flagged > 0) scrambled[at + 3] |= 0x80;
  const struct {
    const char* name;
    Bytes input;
    std::string message;
    std::string summary;
  } cases[] = {
      {"discontinuity_indicator", newTimeBase,
       "a discontinuity_indicator (a new time base, nothing filled across it) at byte ",
       "gaps left: 1,"},
      {"PTS step", ptsStep, "a PTS step that is no whole number of lost frames (a new time base) at byte ",
       "gaps left: 1,"},
      {"a PES header and 19 packets behind it", headLost,
       "a loss with nothing to go by (a PES header lost) at byte ", "gaps left: 1,"},
      {"scrambled", scrambled, "a scrambled packet at byte ", "scrambled packets left: 3"},
      {"the PES lost where the PTS wraps", fixture("ts_ac3_wrap_droppeswrap.ts"),
       "a PTS wrap (a new time base, nothing filled across it) at byte ", "gaps left: 1,"},
  };
  for (const auto& c : cases) {
    const Outcome o = repair(c.input);
    EXPECT_EQ(o.status, 0) << c.name;
    EXPECT_NE(o.out.find("PID 0x0101: " + c.message), std::string::npos) << c.name << o.out;
    EXPECT_NE(o.out.find(c.summary), std::string::npos) << c.name << o.out;
    EXPECT_EQ(o.output.size(), c.input.size()) << c.name;
    if (c.name == std::string("scrambled")) {
      // The scrambled packets as they came.
      for (size_t at = 0; at < c.input.size(); at += 188)
        if ((c.input[at + 3] & 0xC0) != 0) {
          EXPECT_EQ(std::memcmp(&c.input[at], &o.output[at], 188), 0) << at;
        }
    }
  }
}

TEST(TransportStreamRepair, APesHeaderWithTheErrorFlagIsWrittenAsItsNeighboursSay) {
  // The 6th PES header of the audio: transport_error_indicator set, its payload garbled, and
  // its PTS, its PES_packet_length or neither damaged too.
  const Bytes clean = fixture("ts_ac3_atsc.ts");
  size_t unit = 0;
  int starts = 0;
  // Counts the packets in which an audio PES begins and remembers the start of the sixth. There
  // are PES packets before it and, as the rebuilding needs, the recording goes on behind it. A
  // result of 0 means that it was not found.
  for (size_t at = 0; at < clean.size(); at += 188)
    if (pidOf(&clean[at]) == 0x101 && (clean[at + 1] & 0x40) != 0 && ++starts == 6) unit = at;
  ASSERT_NE(unit, 0u);
  // The same rule as in payloadModel: the PES header starts behind the 4-byte packet header and
  // the adaptation field, if there is one.
  const size_t pes = unit + ((clean[unit + 3] & 0x20) != 0 ? 5 + clean[unit + 4] : 4);
  const struct {
    const char* name;
    // The PTS takes bytes 9 to 13 of the PES header, so pes + 11 is its middle byte.
    // PES_packet_length takes bytes 4 and 5, so pes + 5 is its low byte.
    size_t at;  // the byte of the PES header damaged, 0 none
    std::string rebuilt;
  } cases[] = {
      {"PTS", pes + 11, " rebuilt: PTS\n"},
      {"PES_packet_length", pes + 5, " rebuilt: PES_packet_length\n"},
      {"neither", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = clean;
    damaged[unit + 1] |= 0x80;
    // Changes each seventh byte from byte 20 of the PES on. The header ends at byte 14, so this
    // garbles audio only and leaves the header to the separate change below.
    for (size_t i = pes + 20; i < unit + 188; i += 7) damaged[i] ^= 0x5A;
    if (c.at != 0) damaged[c.at] ^= 0x10;
    const Outcome o = repair(damaged);
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(o.output[unit + 1], clean[unit + 1]);                               // the flag cleared
    // Covers the packet header, the adaptation field and the 14 bytes of the PES header. The audio
    // behind them was garbled and is not expected to come back.
    EXPECT_TRUE(std::equal(clean.begin() + static_cast<long>(unit), clean.begin() + static_cast<long>(pes) + 14,
                           o.output.begin() + static_cast<long>(unit)));       // the header as it was
    EXPECT_NE(o.out.find("transport_error_indicator cleared: 1 of 1"), std::string::npos) << o.out;
    // A header that carried the flag but has nothing wrong with it must not be reported as
    // rebuilt.
    if (c.rebuilt.empty()) {
      EXPECT_EQ(o.out.find("rebuilt"), std::string::npos) << o.out;
    } else {
      EXPECT_NE(o.out.find("PID 0x0101: the PES header in the packet at byte " + std::to_string(unit) +
                           " (transport_error_indicator set)" + c.rebuilt),
                std::string::npos)
          << o.out;
    }
  }
}

TEST(TransportStreamRepair, TheJsonReportHoldsEachFrameAndTheCounts) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("in.ts"), fixture("ts_ac3_two_dvb_null_droppes.ts"));
  ASSERT_EQ(testutil::run(kExe, {"--json", "report.json", "in.ts", "out.ts"}, dir.path(), "zaltrin").status, 0);
  const Bytes report = testutil::readFile(dir.file("report.json"));
  const std::string text(report.begin(), report.end());
  EXPECT_NE(text.find("\"events\":[{\"kind\":\"inserted\",\"pid\":257,\"time\":0.288000,\"offset\":72568},"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("{\"kind\":\"inserted\",\"pid\":258,\"time\":0.672000,\"offset\":106220}]"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"outcome\":\"repaired\""), std::string::npos);
  EXPECT_NE(text.find("\"input_format\":\"transport stream\""), std::string::npos);
  EXPECT_NE(text.find("\"frames\":{\"read\":60,\"written\":64,\"intact\":60,\"replaced\":0,"), std::string::npos)
      << text;
  // One object per track, as its summary line counts, with its own rate, layout and durations;
  // the recording as a whole has none.
  EXPECT_NE(text.find("\"sample_rate\":null,\"layout\":null,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"input_seconds\":null,\"output_seconds\":null,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"tracks\":[{\"pid\":257,\"format\":\"AC-3\",\"sample_rate\":48000,\"layout\":\"2/0\","
                      "\"input_seconds\":0.928000,\"output_seconds\":1.024000,\"frames\":{\"intact\":29,"
                      "\"replaced\":0,\"inserted\":3,\"restored\":0,\"repeated\":0},\"packets\":{\"inserted\":13,"
                      "\"transport_error\":0,\"transport_error_cleared\":0,\"headers_rebuilt\":0,\"scrambled\":0},"
                      "\"gaps_left\":0},{\"pid\":258,\"format\":\"AC-3\",\"sample_rate\":48000,\"layout\":\"3/2+LFE\","
                      "\"input_seconds\":0.992000,\"output_seconds\":1.024000,\"frames\":{\"intact\":31,"),
            std::string::npos)
      << text;
}

TEST(TransportStreamRepair, MessagesNameThePidTheTimeAndTheByte) {
  const Outcome o = repair(fixture("ts_ac3_atsc_tei.ts"));
  // The times follow from the frame index at 32 ms each: 7 gives 0.224 s and 47 gives 1.504 s. Of
  // 63 frames 61 are intact. The text is compared in full, so these two messages and the summary
  // are all that may be printed.
  EXPECT_EQ(o.out, kBanner +
                       "PID 0x0101: frame at 00:00:00.224 (byte 10580) replaced with silence\n"
                       "PID 0x0101: frame at 00:00:01.504 (byte 58552) replaced with silence\n" +
                       summaryLine(0x101, Counts{61, 2, 0, 0, 0, 2, 2}));
  // -q: no line at all, the same repair.
  const Outcome quiet = repair(fixture("ts_ac3_atsc_tei.ts"), {"-q"});
  EXPECT_EQ(quiet.status, 0);
  // -q drops the banner as well, not just the messages.
  EXPECT_EQ(quiet.out, "");
  EXPECT_TRUE(quiet.output == o.output);
}

TEST(TransportStreamRepair, PidLimitsTheRepairToTheTracksGiven) {
  const Bytes input = fixture("ts_ac3_two_dvb_null_tei.ts");
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--pid", "0x102"}, std::vector<std::string>{"--pid", "258", "--robust"}}) {
    // The repair of both tracks in the same mode (--robust repeats where the default writes silence).
    const Outcome both = repair(input, options.back() == "--robust" ? std::vector<std::string>{"--robust"}
                                                                     : std::vector<std::string>{});
    const Outcome one = repair(input, options);
    ASSERT_EQ(one.status, 0) << one.out;
    EXPECT_EQ(one.out.find("PID 0x0101"), std::string::npos) << one.out;
    const bool robust = options.back() == "--robust";
    EXPECT_NE(one.out.find(std::string("PID 0x0102 (AC-3): frames intact: 30, replaced with silence: ") +
                           (robust ? "0," : "2,")),
              std::string::npos);
    if (robust) {
      EXPECT_NE(one.out.find(", replaced with the frame before: 2, inserted as repeats: 0\n"), std::string::npos);
    }
    // PID 0x101's packets as they came, PID 0x102's as the repair of both tracks made them.
    const Packets in = packetsOf(input), out = packetsOf(one.output), all = packetsOf(both.output);
    ASSERT_EQ(out.packets.size(), in.packets.size());
    for (size_t i = 0; i < in.packets.size(); ++i)
      ASSERT_EQ(std::memcmp(out.packets[i], pidOf(in.packets[i]) == 0x102 ? all.packets[i] : in.packets[i], 188), 0) << i;
  }
  const Outcome none = repair(input, {"--pid", "0x100"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, kBanner +
                          "PID 0x0100 carries no AC-3 or MP2 track: --pid 256 repairs nothing\n"
                          "in.ts is a transport stream with no AC-3 or MP2 track: nothing to repair\n");
  const std::string usage =
      "Syntax: zaltrin [-h] [-V] [-q] [-r] [--conceal=silence|repeat] [--pid N] [--json FILE] <input> <output>\n        zaltrin --check [options] <input>\n";
  EXPECT_EQ(repair(fixture("stereo48_192k.ac3"), {"--pid", "0x101"}).out,
            kBanner + "--pid is for transport streams, and in.ts is none\n" + usage);
  const Outcome bad = repair(input, {"--pid", "0x2000"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, kBanner + "Not a PID: 0x2000\n" + usage);
}

// The packets of a PES of `pid` (stream_id 0xBD, a PTS) carrying `payload`, the last one
// stuffed by its adaptation field; `cc` counts on.
void appendPes(Bytes* ts, uint16_t pid, uint8_t* cc, uint64_t pts, const uint8_t* payload, size_t n) {
  for (const Bytes& p : tsbuild::pesPackets(pid, cc, pts, payload, n)) ts->insert(ts->end(), p.begin(), p.end());
}

// A second track that begins only after more than 32 MiB of the first one's payload: the
// first track's walk leaves the shared pass and gets one of its own. Both come out as a
// repair of each alone makes them.
TEST(TransportStreamRepair, ATrackThatBeginsLongAfterTheOtherIsRepairedAsAlone) {
  ac3_crc_init();
  const Bytes ac3 = fixture("stereo48_192k.ac3");  // frames of 768 bytes
  const size_t frames = ac3.size() / 768;
  Bytes input = patPacket(0, 0x100);
  const Bytes pmt = pmtPacket(0x100, 0, {{0x81, 0x101, {}}, {0x81, 0x102, {}}});
  input.insert(input.end(), pmt.begin(), pmt.end());
  uint8_t ccA = 0, ccB = 0;
  constexpr int kAlone = 45000;  // 34.5 MB of the first track's payload before the second's first packet
  for (int i = 0; i < kAlone + 300; ++i) {
    Bytes frame(ac3.begin() + static_cast<long>(i % frames * 768), ac3.begin() + static_cast<long>(i % frames * 768 + 768));
    if (i == 10 || i == kAlone + 100) frame[400] ^= 0x5A;  // damaged in the first track
    appendPes(&input, 0x101, &ccA, 90000 + uint64_t{2880} * static_cast<uint64_t>(i), frame.data(), frame.size());
    if (i >= kAlone) {
      if (i == kAlone + 50) frame[300] ^= 0xA5;  // the second track takes the frame damaged in the first at kAlone + 100 too
      appendPes(&input, 0x102, &ccB, 90000 + uint64_t{2880} * static_cast<uint64_t>(i), frame.data(), frame.size());
    }
  }
  const Outcome both = repair(input);
  ASSERT_EQ(both.status, 0) << both.out.substr(0, 2000);
  EXPECT_NE(both.out.find(summaryLine(0x101, Counts{kAlone + 298, 2, 0, 0, 0, 0, 0})), std::string::npos) << both.out;
  EXPECT_NE(both.out.find(summaryLine(0x102, Counts{298, 2, 0, 0, 0, 0, 0})), std::string::npos) << both.out;
  const Outcome a = repair(input, {"--pid", "0x101"});
  const Outcome b = repair(input, {"--pid", "0x102"});
  const Packets all = packetsOf(both.output), onlyA = packetsOf(a.output), onlyB = packetsOf(b.output);
  ASSERT_EQ(all.packets.size(), packetsOf(input).packets.size());
  ASSERT_EQ(onlyA.packets.size(), all.packets.size());
  ASSERT_EQ(onlyB.packets.size(), all.packets.size());
  for (size_t i = 0; i < all.packets.size(); ++i) {
    const int pid = pidOf(all.packets[i]);
    const Packets& alone = pid == 0x102 ? onlyB : onlyA;
    if (pid == 0x101 || pid == 0x102) {
      ASSERT_EQ(std::memcmp(all.packets[i], alone.packets[i], 188), 0) << i;
    }
  }
}

// Packets with transport_error_indicator set whose own fields were damaged too: a last packet
// of its PES whose adaptation_field_length left another payload than the PES owed, one whose
// adaptation field has the discontinuity_indicator set, a PES header in such a packet behind a
// damaged frame, and one whose start code and length are garbled. Each damaged frame becomes silence where it stands, nothing is left
// as a gap, and the packets' fields come out as the undamaged recording has them (but for that
// flag).
TEST(TransportStreamRepair, TheFieldsOfPacketsWithTheErrorFlagAreNotTakenAtTheirWord) {
  ac3_crc_init();
  const Bytes ac3 = fixture("stereo48_192k.ac3");  // frames of 768 bytes: 5 packets a PES, the last with 46
  Bytes clean = patPacket(0, 0x100);
  const Bytes pmt = pmtPacket(0x100, 0, {{0x81, 0x101, {}}});
  clean.insert(clean.end(), pmt.begin(), pmt.end());
  uint8_t cc = 0;
  for (int i = 0; i < 12; ++i)
    appendPes(&clean, 0x101, &cc, 90000 + uint64_t{2880} * static_cast<uint64_t>(i), ac3.data() + i % (ac3.size() / 768) * 768,
              768);
  const auto packetAt = [](Bytes& ts, int pes, int k) { return ts.data() + 188 * (2 + 5 * pes + k); };
  Bytes damaged = clean;
  // PES 3's last packet: its adaptation field 10 bytes long in place of 137, a byte of the
  // payload it claims garbled.
  uint8_t* last = packetAt(damaged, 3, 4);
  last[1] |= 0x80;
  last[4] = 10;
  last[100] ^= 0xFF;
  // PES 6's last packet: the discontinuity_indicator set, a payload byte garbled.
  uint8_t* flagged = packetAt(damaged, 6, 4);
  flagged[1] |= 0x80;
  flagged[5] |= 0x80;
  flagged[170] ^= 0xFF;
  // PES 8's frame damaged (no flag), PES 9's header in a packet with the flag, a payload byte garbled.
  packetAt(damaged, 8, 2)[50] ^= 0x10;
  uint8_t* header = packetAt(damaged, 9, 0);
  header[1] |= 0x80;
  header[100] ^= 0xFF;
  // PES 10's header in a packet with the flag, its start code and PES_packet_length garbled.
  uint8_t* startCode = packetAt(damaged, 10, 0);
  startCode[1] |= 0x80;
  startCode[6] = 0x41;
  startCode[8] ^= 0x33;
  const Outcome o = repair(damaged);
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("PID 0x0101: the packet at byte " + std::to_string(188 * (2 + 5 * 3 + 4)) +
                       " (transport_error_indicator set) carries the last 46 bytes of its PES: its adaptation field "
                       "rebuilt\n"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("rebuilt: PTS"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("PID 0x0101: the PES header in the packet at byte " + std::to_string(188 * (2 + 5 * 10)) +
                       " (transport_error_indicator set) rebuilt: start code, stream_id, flags, PTS PES_packet_length\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find(summaryLine(0x101, Counts{7, 5, 0, 0, 0, 4, 4})), std::string::npos) << o.out;
  // Every packet's header and adaptation field, and every PES header, as in the undamaged
  // recording; the payload of the damaged frames silence, of the others as it came.
  const Packets in = packetsOf(clean), out = packetsOf(o.output);
  ASSERT_EQ(out.packets.size(), in.packets.size());
  for (size_t i = 0; i < in.packets.size(); ++i) {
    const uint8_t* a = in.packets[i];
    const uint8_t* b = out.packets[i];
    size_t keep = (a[3] & 0x20) != 0 ? 5 + a[4] : 4;
    if ((a[1] & 0x40) != 0 && pidOf(a) == 0x101) keep += 14;
    // The discontinuity_indicator is not taken, but left as it came.
    if (b == out.packets[2 + 5 * 6 + 4]) {
      EXPECT_EQ(b[5], a[5] | 0x80);
      keep = 5;
    }
    EXPECT_EQ(std::memcmp(a, b, keep), 0) << "packet " << i;
  }
  const std::vector<Bytes> frames = framesOf(payloadModel(o.output, 0x101), payloadModel(clean, 0x101));
  ASSERT_EQ(frames.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    const bool replaced = i == 3 || i == 6 || i == 8 || i == 9 || i == 10;
    EXPECT_EQ(frames[static_cast<size_t>(i)] == Bytes(ac3.begin() + i % static_cast<long>(ac3.size() / 768) * 768,
                                                       ac3.begin() + (i % static_cast<long>(ac3.size() / 768) + 1) * 768),
              !replaced)
        << "frame " << i;
  }
}

TEST(TransportStreamRepair, RefusedBeforeTheOutputIsTouched) {
  const Bytes ts = fixture("ts_ac3_atsc.ts");
  Bytes unaligned = ts;
  unaligned.erase(unaligned.begin() + 188 * 40 + 17);
  const Bytes old = {'o', 'l', 'd'};
  const struct {
    const char* name;
    Bytes input;
    std::string message;
  } cases[] = {
      {"MPEG-1 Layer III only", fixture("ts_mp3.ts"),
       "PID 0x0101 carries MPEG audio that is not MPEG-1 Layer II at 32, 44.1 or 48 kHz, which zaltrin does not "
       "repair: left as it is\n"
       "in.ts is a transport stream with no AC-3 or MP2 track: nothing to repair\n"},
      {"E-AC-3 only", fixture("ts_eac3.ts"),
       "PID 0x0101 carries E-AC-3, which zaltrin does not repair: left as it is\n"
       "in.ts is a transport stream with no AC-3 or MP2 track: nothing to repair\n"},
      {"a sync byte missing", unaligned,
       "in.ts is a transport stream whose packets are not aligned (no sync byte at byte 7708): run quorvane "
       "--robust on it first\n"},
      {"204-byte packets", tsWithPitch(ts, 204),
       "in.ts is a transport stream of 204-byte packets, whose parity bytes would no longer match a repaired "
       "payload: make it 188-byte packets with quorvane --robust first\n"},
  };
  for (const auto& c : cases) {
    const Outcome fresh = repair(c.input);
    EXPECT_EQ(fresh.status, 1) << c.name;
    EXPECT_EQ(fresh.out, kBanner + c.message) << c.name;
    EXPECT_FALSE(fresh.outputExists) << c.name;
    const Outcome kept = repair(c.input, {"--robust"}, &old);
    EXPECT_EQ(kept.status, 1) << c.name;
    EXPECT_TRUE(kept.output == old) << c.name;
  }
}

// ---- the independent tools ---------------------------------------------------

const std::vector<testutil::ExternalTool> kTransportStreamTools = {
    {"ffmpeg", "ffmpeg"},
    {"ffprobe", "ffmpeg"},
    {"gst-launch-1.0", "gstreamer1.0-tools"},
    {"filesrc", "gstreamer1.0-tools", true},
    {"tsdemux", "gstreamer1.0-plugins-bad", true},
    {"ac3parse", "gstreamer1.0-plugins-good", true},
    {"a52dec", "gstreamer1.0-plugins-ugly", true},
    {"mpegaudioparse", "gstreamer1.0-plugins-good", true},
    {"mpg123audiodec", "gstreamer1.0-plugins-good", true},
    {"fakesink", "gstreamer1.0-tools", true},
};

TEST(TransportStreamRepair, IndependentToolsFindNothingWrong) {
  REQUIRE_TOOLS(kTransportStreamTools);
  // tsdemux links no AC-3 pad for the 192-byte recording, the clean one neither: GStreamer
  // decodes the 188-byte ones, the first track of each. The losses filled are told from their
  // input by the demuxer's continuity messages, the others by the check words, the crc_check or
  // the flags.
  constexpr const char* kAc3 = "ac3parse ! a52dec max-errors=0";
  constexpr const char* kMp2 = "mpegaudioparse ! mpg123audiodec";
  const struct {
    const char* damaged;
    const char* clean;
    const char* gstreamer;  // the parser and decoder; null: none
  } cases[] = {
      {"ts_ac3_atsc_tei.ts", "ts_ac3_atsc.ts", kAc3},
      {"ts_ac3_atsc_flip.ts", "ts_ac3_atsc.ts", kAc3},
      {"ts_ac3_two_dvb_null_tei.ts", "ts_ac3_two_dvb_null.ts", kAc3},
      {"ts_ac3_two_dvb_null_flip.ts", "ts_ac3_two_dvb_null.ts", kAc3},
      {"ts_ac3_m2ts_tei.m2ts", "ts_ac3_m2ts.m2ts", nullptr},
      {"ts_ac3_atsc_drop1.ts", "ts_ac3_atsc.ts", kAc3},
      {"ts_ac3_atsc_drop5.ts", "ts_ac3_atsc.ts", kAc3},
      {"ts_ac3_atsc_droppes.ts", "ts_ac3_atsc.ts", kAc3},
      {"ts_ac3_atsc_droppesstart.ts", "ts_ac3_atsc.ts", kAc3},
      {"ts_ac3_two_dvb_null_droppes.ts", "ts_ac3_two_dvb_null.ts", kAc3},
      {"ts_ac3_m2ts_drop1.m2ts", "ts_ac3_m2ts.m2ts", nullptr},
      {"ts_ac3_longpes_drop5.ts", "ts_ac3_longpes.ts", kAc3},
      {"ts_ac3_atsc_drop20.ts", "ts_ac3_atsc.ts", kAc3},
      {"ts_mp2_stereo48_tei.ts", "ts_mp2_stereo48.ts", kMp2},
      {"ts_mp2_joint44_crc_tei.ts", "ts_mp2_joint44_crc.ts", kMp2},
      {"ts_mp2_joint44_crc_flip.ts", "ts_mp2_joint44_crc.ts", kMp2},
      {"ts_mp2_mono48_crc_null_tei.ts", "ts_mp2_mono48_crc_null.ts", kMp2},
      {"ts_mp2_m2ts_tei.m2ts", "ts_mp2_m2ts.m2ts", kMp2},
      {"ts_mp2_ac3_tei.ts", "ts_mp2_ac3.ts", kMp2},
      {"ts_mp2_two_tei.ts", "ts_mp2_two.ts", kMp2},
      {"ts_mp2_stereo48_drop5.ts", "ts_mp2_stereo48.ts", kMp2},
      {"ts_mp2_stereo48_droppesstart.ts", "ts_mp2_stereo48.ts", kMp2},
      {"ts_mp2_stereo44_384k_droppes.ts", "ts_mp2_stereo44_384k.ts", kMp2},
      {"ts_mp2_stereo48_256k_crc_drop20.ts", "ts_mp2_stereo48_256k_crc.ts", kMp2},
      {"ts_mp2_m2ts_drop1.m2ts", "ts_mp2_m2ts.m2ts", kMp2},
      {"ts_mp2_longpes_drop5.ts", "ts_mp2_longpes.ts", kMp2},
  };
  testutil::TempDir dir;
  const std::string out = dir.file("out.ts");
  const auto pts = [](const std::string& file) {
    std::string text;
    // Each track's list in its own order (inserted packets may finish a PES earlier than the
    // other track's).
    testutil::shell("ffprobe -v error -select_streams a -show_entries packet=stream_index,pts -of csv=p=0 '" + file +
                        "' | sort -s -t, -k1,1n",
                    &text);
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damaged);
    const std::string in = kData + "/" + c.damaged;
    ASSERT_EQ(testutil::run(kExe, {in, out}).status, 0);
    const std::string want = pts(kData + "/" + c.clean);
    ASSERT_GT(std::count(want.begin(), want.end(), '\n'), 30);
    EXPECT_EQ(pts(out), want);
    std::string text;
    // Each track decoded with the check words and the crc_check tested: no error at all.
    EXPECT_EQ(testutil::shell("ffmpeg -v error -err_detect crccheck -i '" + out + "' -map 0:a -f null -", &text), 0);
    EXPECT_EQ(text, "");
    // Nothing the demuxer says of continuity, PES sizes or corrupt packets.
    testutil::shell("ffmpeg -v debug -i '" + out + "' -map 0:a -f null - 2>&1 | grep -iE 'continuity|PES packet size "
                    "mismatch|corrupt' || true",
                    &text);
    EXPECT_EQ(text, "");
    if (c.gstreamer != nullptr) {
      EXPECT_EQ(testutil::shell("gst-launch-1.0 -q filesrc location='" + out + "' ! tsdemux ! " + c.gstreamer + " ! fakesink",
                                &text),
                0)
          << text;
    }
    // The same checks tell the damaged input from it.
    testutil::shell("ffmpeg -v debug -err_detect crccheck -i '" + in + "' -map 0:a -f null - 2>&1 | grep -iE "
                    "'continuity|crc|mismatch|corrupt|error' || true",
                    &text);
    EXPECT_NE(text, "");
  }
}

}  // namespace

namespace {

// The packets of `frames` frames of stereo48_192k.ac3 (768 bytes: 5 packets a PES) on `pid`,
// one PES each, its PTS one frame behind the last.
Bytes trackPackets(uint16_t pid, int frames) {
  const Bytes ac3 = fixture("stereo48_192k.ac3");
  Bytes ts;
  uint8_t cc = 0;
  for (int i = 0; i < frames; ++i)
    appendPes(&ts, pid, &cc, 90000 + uint64_t{2880} * static_cast<uint64_t>(i),
              ac3.data() + i % static_cast<int>(ac3.size() / 768) * 768, 768);
  return ts;
}

// A program of one AC-3 track on 0x101: the PAT, the PMT, then trackPackets; a packet of PID
// 0x200 behind each PES where `other`.
Bytes oneTrack(int frames, bool other = false) {
  Bytes ts = patPacket(0, 0x100);
  const Bytes pmt = pmtPacket(0x100, 0, {{0x81, 0x101, {}}});
  ts.insert(ts.end(), pmt.begin(), pmt.end());
  const Bytes track = trackPackets(0x101, frames);
  for (int i = 0; i < frames; ++i) {
    ts.insert(ts.end(), track.begin() + 5 * 188 * i, track.begin() + 5 * 188 * (i + 1));
    if (other) {
      Bytes p(188, 0xA5);
      p[0] = 0x47, p[1] = 0x02, p[2] = 0x00, p[3] = static_cast<uint8_t>(0x10 | (i & 0x0F));
      ts.insert(ts.end(), p.begin(), p.end());
    }
  }
  return ts;
}

// One flipped sync byte, in an audio packet and in one of another PID, each between packets in
// their places: damaged packets, not a lost alignment. The audio frame becomes silence and its
// packet's flag is cleared; the other packet keeps the flag; both get their sync byte back.
TEST(TransportStreamRepair, APacketWhoseSyncByteAloneIsWrongIsADamagedPacket) {
  ac3_crc_init();
  const Bytes clean = oneTrack(12, true);
  Bytes damaged = clean;
  const size_t audio = 2 + 6 * 5 + 2, other = 2 + 6 * 8 + 5;  // packet indices
  damaged[188 * audio] = 0x46;
  damaged[188 * other] = 0x07;
  const Outcome o = repair(damaged);
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("the packet at byte " + std::to_string(188 * audio) +
                       " has 0x46 for its sync byte between packets in their places: taken as damaged "
                       "(transport_error_indicator set), its sync byte written\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find(summaryLine(0x101, Counts{11, 1, 0, 0, 0, 1, 1})), std::string::npos) << o.out;
  ASSERT_EQ(o.output.size(), clean.size());
  for (size_t i = 0; i < clean.size() / 188; ++i) {
    SCOPED_TRACE(i);
    const uint8_t* a = clean.data() + 188 * i;
    const uint8_t* b = o.output.data() + 188 * i;
    if (i == other) {
      EXPECT_EQ(b[1], a[1] | 0x80);
      EXPECT_EQ(std::memcmp(a + 2, b + 2, 186), 0);
      EXPECT_EQ(b[0], 0x47);
    } else if (i < 2 + 6 * 5 || i >= 2 + 6 * 6) {
      EXPECT_EQ(std::memcmp(a, b, 188), 0);
    }
  }
  const std::vector<Bytes> frames = framesOf(payloadModel(o.output, 0x101), payloadModel(clean, 0x101));
  const std::vector<Bytes> before = framesOf(payloadModel(clean, 0x101), payloadModel(clean, 0x101));
  ASSERT_EQ(frames.size(), 12u);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(frames[i] == before[i], i != 5) << i;
}

}  // namespace

namespace {

// A scrambled track: what is left as it is is named at the byte of its first packet, in the
// lines and in the events of the JSON report, never at byte -1.
TEST(TransportStreamRepair, AScrambledTrackIsNamedAtItsPackets) {
  ac3_crc_init();
  Bytes input = oneTrack(8);
  for (size_t at = 2 * 188; at < input.size(); at += 188) input[at + 3] |= 0x80;  // transport_scrambling_control '10'
  const Outcome o = repair(input);
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out.find("byte -1"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("PID 0x0101: bytes in front of the first intact frame at byte 376 (00:00:00.000): left as it is\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("scrambled packets left: 40\n"), std::string::npos) << o.out;
}

// A track on PID 0x1FFF, its packets between those of another track that lost one: they are
// that track's, not null packets whose places an inserted packet takes.
TEST(TransportStreamRepair, ATrackOnTheNullPidIsNoRoomForInsertedPackets) {
  ac3_crc_init();
  const Bytes a = trackPackets(0x101, 10), b = trackPackets(0x1FFF, 10);
  Bytes clean = patPacket(0, 0x100);
  const Bytes pmt = pmtPacket(0x100, 0, {{0x81, 0x101, {}}, {0x81, 0x1FFF, {}}});
  clean.insert(clean.end(), pmt.begin(), pmt.end());
  for (size_t at = 0; at < a.size(); at += 188) {
    clean.insert(clean.end(), a.begin() + static_cast<long>(at), a.begin() + static_cast<long>(at + 188));
    clean.insert(clean.end(), b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + 188));
  }
  Bytes damaged = clean;
  const size_t lost = 2 + 2 * (5 * 4 + 2);  // the third packet of the track on 0x101's fifth PES
  damaged.erase(damaged.begin() + static_cast<long>(188 * lost), damaged.begin() + static_cast<long>(188 * (lost + 1)));
  const Outcome o = repair(damaged);
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find(summaryLine(0x101, Counts{9, 1, 0, 1, 0, 0, 0})), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(summaryLine(0x1FFF, Counts{10, 0, 0, 0, 0, 0, 0})), std::string::npos) << o.out;
  EXPECT_EQ(payloadModel(o.output, 0x1FFF), payloadModel(clean, 0x1FFF));
  EXPECT_EQ(payloadModel(o.output, 0x101).size(), payloadModel(clean, 0x101).size());
  EXPECT_EQ(o.output.size(), clean.size());  // the lost packet inserted, no packet overwritten
}

}  // namespace

namespace {

ts::TsPlan planOf(const Bytes& input) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("in.ts"), input);
  const int fd = open(dir.file("in.ts").c_str(), O_RDONLY);
  const ts::TsPlan plan = ts::planTransportStream(fd, ts::packetLayoutOf(input.data(), input.size()), PassShape{}, nullptr);
  close(fd);
  return plan;
}

// The counts of a plan tell whether damage is left: a gap with nothing to go by, a scrambled
// packet, a flag left set; a repaired recording leaves none.
TEST(TransportStreamPlan, ItsCountsTellTheDamageLeft) {
  ac3_crc_init();
  const Bytes clean = oneTrack(12);
  const auto packet = [](Bytes& ts, size_t pes, size_t k) { return ts.data() + 188 * (2 + 5 * pes + k); };
  Bytes flagged = clean;  // a frame damaged in a packet with the flag: replaced, the flag cleared
  packet(flagged, 4, 2)[1] |= 0x80;
  packet(flagged, 4, 2)[90] ^= 0xFF;
  Bytes scrambled = clean;
  packet(scrambled, 6, 2)[3] |= 0x80;
  Bytes unknown = clean;  // a PES lost, the PTS behind it moved minutes on: nothing tells what went
  unknown.erase(unknown.begin() + 188 * (2 + 5 * 5), unknown.begin() + 188 * (2 + 5 * 6));
  packet(unknown, 5, 0)[4 + 10] ^= 0x10;
  const struct {
    const char* what;
    const Bytes& input;
    bool left;
  } cases[] = {{"clean", clean, false}, {"flag cleared", flagged, false}, {"scrambled", scrambled, true},
               {"nothing to go by", unknown, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ts::TsPlan plan = planOf(c.input);
    ASSERT_EQ(plan.verdict, ts::TsVerdict::Repairable);
    EXPECT_EQ(ts::damageLeft(plan), c.left);
  }
}

}  // namespace

namespace {

// The frames of an AC-3 elementary stream, by the length each header gives.
std::vector<Bytes> ac3Frames(const Bytes& es) {
  std::vector<Bytes> frames;
  for (size_t at = 0; at + 5 <= es.size();) {
    const size_t n = 2 * static_cast<size_t>(sizeLookup(es[at + 4] >> 6, es[at + 4] & 0x3F).words);
    if (n == 0 || at + n > es.size()) break;
    frames.emplace_back(es.begin() + static_cast<long>(at), es.begin() + static_cast<long>(at + n));
    at += n;
  }
  return frames;
}

// A program of one AC-3 track on 0x101 carrying `frames`, one PES each, the PTS of each
// 1536 samples at `rate` behind the first.
Bytes programOf(const std::vector<Bytes>& frames, double rate) {
  Bytes ts = patPacket(0, 0x100);
  const Bytes pmt = pmtPacket(0x100, 0, {{0x81, 0x101, {}}});
  ts.insert(ts.end(), pmt.begin(), pmt.end());
  uint8_t cc = 0;
  for (size_t i = 0; i < frames.size(); ++i)
    appendPes(&ts, 0x101, &cc, 90000 + static_cast<uint64_t>(static_cast<double>(i) * 1536 * 90000 / rate + 0.5),
              frames[i].data(), frames[i].size());
  return ts;
}

// At 44.1 kHz the frame length alternates by a word (frmsizecod's lowest bit): a packet lost
// inside a PES is filled all the same, and the frame it broke becomes silence of its own length.
TEST(TransportStreamRepair, At44kHzAPacketLostInsideAPesIsFilled) {
  ac3_crc_init();
  const std::vector<Bytes> frames = ac3Frames(fixture("stereo44_128k.ac3"));  // 556 and 558 bytes: 4 packets a PES
  ASSERT_GE(frames.size(), 20u);
  const Bytes clean = programOf(frames, 44100);
  for (const size_t pes : {size_t{4}, size_t{6}}) {
    SCOPED_TRACE(pes);
    ASSERT_NE(frames[pes].size(), frames[pes - 1].size());
    Bytes damaged = clean;
    const size_t lost = 2 + 4 * pes + 1;
    damaged.erase(damaged.begin() + static_cast<long>(188 * lost), damaged.begin() + static_cast<long>(188 * (lost + 1)));
    const Outcome o = repair(damaged);
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_NE(o.out.find(summaryLine(0x101, Counts{static_cast<int>(frames.size()) - 1, 1, 0, 1, 0, 0, 0})),
              std::string::npos)
        << o.out;
    const std::vector<Bytes> out = ac3Frames(payloadModel(o.output, 0x101));
    ASSERT_EQ(out.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(out[i].size(), frames[i].size()) << i;
      EXPECT_TRUE(checkWordsPass(out[i].data(), sizeLookup(out[i][4] >> 6, out[i][4] & 0x3F))) << i;
      EXPECT_EQ(out[i] == frames[i], i != pes) << i;
    }
  }
}

}  // namespace

namespace {

// One flipped bit in the continuity_counter of an audio packet (one with a PES header, inside
// a PES, the last of a PES), nothing lost: no gap, nothing left as it is, every frame kept, and
// the counter written as its neighbours count. (The packet behind it tells: the PID's first and
// last packets are not among these.)
TEST(TransportStreamRepair, AFlippedBitOfAContinuityCounterIsNoLoss) {
  ac3_crc_init();
  const Bytes clean = oneTrack(12);
  const std::pair<size_t, size_t> cases[] = {{0, 2}, {5, 0}, {5, 2}, {5, 4}, {11, 0}, {11, 3}};  // PES, packet
  for (const auto& [pes, k] : cases) {
    SCOPED_TRACE(std::to_string(pes) + " " + std::to_string(k));
    Bytes damaged = clean;
    damaged[188 * (2 + 5 * pes + k) + 3] ^= 0x04;
    const Outcome o = repair(damaged);
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(o.out, kBanner + summaryLine(0x101, Counts{12, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(o.output, clean);  // the counter written as its neighbours count
  }
}

}  // namespace

namespace {

// A recording that starts inside a frame, a damaged frame (or two) in front of the first intact
// one: the part of a frame at the start is left as it is, the damaged frames become silence.
TEST(TransportStreamRepair, ADamagedFrameInFrontOfTheFirstIntactOneIsReplacedWhereTheRecordingStartsInsideAFrame) {
  ac3_crc_init();
  std::vector<Bytes> frames = ac3Frames(fixture("stereo48_192k.ac3"));
  ASSERT_GE(frames.size(), 12u);
  frames.resize(12);
  frames[0].erase(frames[0].begin(), frames[0].begin() + 468);  // its last 300 bytes
  for (const int damaged : {1, 2}) {
    SCOPED_TRACE(damaged);
    std::vector<Bytes> input = frames;
    for (int i = 1; i <= damaged; ++i) input[static_cast<size_t>(i)][400] ^= 0x5A;
    const Outcome o = repair(programOf(input, 48000));
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_NE(o.out.find("PID 0x0101: 300 bytes outside frames at byte 394 (00:00:00.000): left as it is\n"),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find(summaryLine(0x101, Counts{11 - damaged, damaged, 0, 0, 1, 0, 0})), std::string::npos) << o.out;
    const Bytes payload = payloadModel(o.output, 0x101);
    ASSERT_EQ(payload.size(), 300 + 11 * 768u);
    EXPECT_TRUE(std::equal(frames[0].begin(), frames[0].end(), payload.begin()));
    const std::vector<Bytes> out = ac3Frames(Bytes(payload.begin() + 300, payload.end()));
    ASSERT_EQ(out.size(), 11u);
    for (size_t i = 0; i < 11; ++i) {
      EXPECT_TRUE(checkWordsPass(out[i].data(), sizeLookup(out[i][4] >> 6, out[i][4] & 0x3F))) << i;
      EXPECT_EQ(out[i] == frames[i + 1], static_cast<int>(i) >= damaged) << i;
    }
  }
}

}  // namespace

namespace {

// The PTS of each PES header of `pid`, in order.
std::vector<uint64_t> ptsOf(const Bytes& file, int pid) {
  std::vector<uint64_t> pts;
  for (const uint8_t* p : packetsOf(file).packets) {
    if (pidOf(p) != pid || (p[1] & 0x40) == 0) continue;
    const uint8_t* h = p + ((p[3] & 0x20) != 0 ? 5 + p[4] : 4);
    pts.push_back(uint64_t{static_cast<uint8_t>(h[9] >> 1 & 0x07)} << 30 | uint64_t{h[10]} << 22 |
                  uint64_t{static_cast<uint8_t>(h[11] >> 1)} << 15 | uint64_t{h[12]} << 7 | (h[13] >> 1));
  }
  return pts;
}

// Lost PES headers, each with the head of its PES: in a row (with the tail of the PES in front),
// every headless PES as long as the one in front where the PTS of the header behind them all
// and each gap's continuity_counter agree; the last PES of the recording, where no header
// behind tells its frames, the fewest that hold what came do, as the counter agrees. Every
// frame comes back whole, behind headers with their PTS.
TEST(TransportStreamRepair, LostPesHeadersAreFilled) {
  ac3_crc_init();
  const Bytes clean = oneTrack(12);
  const struct {
    std::vector<size_t> lost;  // packet indices: PES k's header is packet 2 + 5k
    Counts counts;
  } cases[] = {
      {{27, 32}, Counts{10, 0, 2, 2, 0, 0, 0}},
      {{27, 32, 37}, Counts{9, 0, 3, 3, 0, 0, 0}},
      {{26, 27, 32}, Counts{9, 1, 2, 3, 0, 0, 0}},
      {{57}, Counts{11, 0, 1, 1, 0, 0, 0}},
      {{57, 58}, Counts{11, 0, 1, 2, 0, 0, 0}},
      {{56, 57}, Counts{10, 1, 1, 2, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lost.size() * 100 + c.lost.front());
    Bytes damaged;
    for (size_t i = 0; i < clean.size() / 188; ++i)
      if (std::find(c.lost.begin(), c.lost.end(), i) == c.lost.end())
        damaged.insert(damaged.end(), clean.begin() + static_cast<long>(188 * i), clean.begin() + static_cast<long>(188 * (i + 1)));
    const Outcome o = repair(damaged);
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_NE(o.out.find(summaryLine(0x101, c.counts)), std::string::npos) << o.out;
    EXPECT_EQ(o.output.size(), clean.size());
    EXPECT_EQ(ptsOf(o.output, 0x101), ptsOf(clean, 0x101));
    const std::vector<Bytes> out = ac3Frames(payloadModel(o.output, 0x101));
    ASSERT_EQ(out.size(), 12u);
    for (const Bytes& f : out) EXPECT_TRUE(checkWordsPass(f.data(), sizeLookup(f[4] >> 6, f[4] & 0x3F)));
  }
}

}  // namespace

namespace {

// A program of one AC-3 track on 0x101 whose PES packets carry `pesBytes` of the frames each
// (the last one what is left), so that frames straddle them; the PTS of each that of the first
// frame beginning in it.
Bytes straddlingProgram(const std::vector<Bytes>& frames, size_t pesBytes) {
  Bytes es, ts = patPacket(0, 0x100);
  const Bytes pmt = pmtPacket(0x100, 0, {{0x81, 0x101, {}}});
  ts.insert(ts.end(), pmt.begin(), pmt.end());
  std::vector<size_t> starts;
  for (const Bytes& f : frames) {
    starts.push_back(es.size());
    es.insert(es.end(), f.begin(), f.end());
  }
  uint8_t cc = 0;
  for (size_t at = 0; at < es.size(); at += pesBytes) {
    const size_t first = static_cast<size_t>(std::lower_bound(starts.begin(), starts.end(), at) - starts.begin());
    appendPes(&ts, 0x101, &cc, 90000 + uint64_t{2880} * first, es.data() + at, std::min(pesBytes, es.size() - at));
  }
  return ts;
}

// The packets of `ts` but the audio packets of 0x101 `lost` names: {PES, packet of it}.
Bytes withoutAudioPackets(const Bytes& ts, const std::vector<std::pair<int, int>>& lost) {
  Bytes out;
  int pes = -1, k = 0;
  for (size_t at = 0; at < ts.size(); at += 188) {
    const bool audio = pidOf(&ts[at]) == 0x101;
    if (audio && (ts[at + 1] & 0x40) != 0) ++pes, k = 0;
    if (audio && std::find(lost.begin(), lost.end(), std::make_pair(pes, k++)) != lost.end()) continue;
    out.insert(out.end(), ts.begin() + static_cast<long>(at), ts.begin() + static_cast<long>(at + 188));
  }
  return out;
}

// Frames straddle PES packets of 1000 bytes (6 packets each): a whole PES lost, or two, or a
// PES header, with the tail of the PES in front or the PES in front too, are filled by the PTS
// behind the gap and the continuity_counter; every frame comes back, the PES headers with the
// PTS they had.
TEST(TransportStreamRepair, LossesAcrossPesPacketsThatFramesStraddleAreFilled) {
  ac3_crc_init();
  const std::vector<Bytes> some = ac3Frames(fixture("stereo48_192k.ac3"));
  std::vector<Bytes> frames;
  for (size_t i = 0; i < 40; ++i) frames.push_back(some[i % some.size()]);
  const Bytes clean = straddlingProgram(frames, 1000);
  const auto pes = [](int n, int from = 0) {
    std::vector<std::pair<int, int>> lost;
    for (int k = from; k < 6; ++k) lost.emplace_back(n, k);
    return lost;
  };
  std::vector<std::pair<int, int>> two = pes(10), tail = pes(10);
  const std::vector<std::pair<int, int>> eleven = pes(11);
  two.insert(two.end(), eleven.begin(), eleven.end());
  tail.emplace_back(9, 5);
  const struct {
    const char* what;
    std::vector<std::pair<int, int>> lost;
  } cases[] = {{"a whole PES", pes(10)},
               {"two whole PES", two},
               {"the last packet of a PES and the PES behind", tail},
               {"a PES header", {{10, 0}}},
               {"the last packet of a PES and the header behind", {{9, 5}, {10, 0}}},
               {"a PES and the header behind", {{9, 0}, {9, 1}, {9, 2}, {9, 3}, {9, 4}, {9, 5}, {10, 0}, {10, 1}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes damaged = withoutAudioPackets(clean, c.lost);
    ASSERT_EQ(damaged.size(), clean.size() - 188 * c.lost.size());
    const Outcome o = repair(damaged);
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_NE(o.out.find("gaps left: 0,"), std::string::npos) << o.out;
    EXPECT_EQ(o.output.size(), clean.size());
    EXPECT_EQ(ptsOf(o.output, 0x101), ptsOf(clean, 0x101));
    const std::vector<Bytes> out = ac3Frames(payloadModel(o.output, 0x101));
    ASSERT_EQ(out.size(), frames.size());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_TRUE(checkWordsPass(out[i].data(), sizeLookup(out[i][4] >> 6, out[i][4] & 0x3F))) << i;
      if (i < 8 || i >= 28) {
        EXPECT_EQ(out[i], frames[i]) << i;
      }
    }
  }
}

}  // namespace

namespace {

// A PTS with one flipped bit in a packet without transport_error_indicator (0.73 s on, or
// 46 s on): the PES headers around it keep the cadence their frames give, so it is damage
// and is written as the clock says, with a message. A new time base the next header follows is
// taken as it is.
TEST(TransportStreamRepair, APtsThatBreaksTheCadenceItsNeighboursKeepIsWrittenAsTheClockSays) {
  ac3_crc_init();
  const Bytes clean = oneTrack(12);
  const size_t header = 188 * (2 + 5 * 6) + 4;  // PES 6's header
  for (const auto& [at, bit] : {std::pair<size_t, uint8_t>{11, 0x04}, {10, 0x01}}) {
    SCOPED_TRACE(at);
    Bytes damaged = clean;
    damaged[header + at] ^= bit;
    const Outcome o = repair(damaged);
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_NE(o.out.find(" of the PES header in the packet at byte " + std::to_string(header - 4) +
                         " breaks the cadence of the PES headers around it: written as 107280\n"),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find(summaryLine(0x101, Counts{12, 0, 0, 0, 0, 0, 0})), std::string::npos) << o.out;
    EXPECT_EQ(o.output, clean);
  }
  // From PES 6 on, every PTS the same 186 s later: a new time base, kept.
  Bytes later = clean;
  for (size_t pes = 6; pes < 12; ++pes) later[188 * (2 + 5 * pes) + 4 + 10] ^= 0x04;
  const Outcome o = repair(later);
  EXPECT_EQ(o.out, kBanner + summaryLine(0x101, Counts{12, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(o.output, later);
}

}  // namespace


namespace {

// Three tracks that the program tables name only after the file's first 16 MiB: walked in one
// pass behind the first, each repaired as a repair of it alone repairs it.
TEST(TransportStreamRepair, TracksNamedLateAreRepairedAsEachAlone) {
  ac3_crc_init();
  Bytes input;
  Bytes filler(188, 0xA5);
  filler[0] = 0x47, filler[1] = 0x02, filler[2] = 0x00;
  for (int i = 0; i < (17 << 20) / 188; ++i) {
    filler[3] = static_cast<uint8_t>(0x10 | (i & 0x0F));
    input.insert(input.end(), filler.begin(), filler.end());
  }
  const Bytes pat = patPacket(0, 0x100);
  const Bytes pmt = pmtPacket(0x100, 0, {{0x81, 0x101, {}}, {0x81, 0x102, {}}, {0x81, 0x103, {}}});
  input.insert(input.end(), pat.begin(), pat.end());
  input.insert(input.end(), pmt.begin(), pmt.end());
  const std::vector<uint16_t> pids = {0x101, 0x102, 0x103};
  std::vector<Bytes> tracks;
  for (const uint16_t pid : pids) tracks.push_back(trackPackets(pid, 12));
  for (size_t t = 0; t < tracks.size(); ++t) tracks[t][188 * (5 * (3 + t) + 2) + 60] ^= 0x5A;  // a frame damaged in each
  for (size_t at = 0; at < tracks[0].size(); at += 188)
    for (const Bytes& t : tracks) input.insert(input.end(), t.begin() + static_cast<long>(at), t.begin() + static_cast<long>(at + 188));
  const Outcome all = repair(input);
  ASSERT_EQ(all.status, 0) << all.out;
  Bytes expected = input;
  for (const uint16_t pid : pids) {
    EXPECT_NE(all.out.find(summaryLine(pid, Counts{11, 1, 0, 0, 0, 0, 0})), std::string::npos) << all.out;
    const Outcome one = repair(input, {"--pid", std::to_string(pid)});
    ASSERT_EQ(one.output.size(), input.size());
    for (size_t at = 0; at < input.size(); at += 188)
      if (pidOf(&input[at]) == pid) std::copy(one.output.begin() + static_cast<long>(at), one.output.begin() + static_cast<long>(at + 188), expected.begin() + static_cast<long>(at));
  }
  EXPECT_TRUE(all.output == expected);
}

}  // namespace

namespace {

// PES headers in packets with transport_error_indicator set behind a stretch left as it is (two
// scrambled packets): the clock did not count the frames there, so it tells nothing of them;
// they are left as they came (a PES_packet_length garbled, a header intact), never given the
// PTS of a PES before them, and their flags stay set.
TEST(TransportStreamRepair, APesHeaderWithTheFlagBehindAStretchLeftAsItIsKeepsItsPts) {
  ac3_crc_init();
  Bytes input = oneTrack(16);
  const auto packet = [&input](size_t pes, size_t k) { return input.data() + 188 * (2 + 5 * pes + k); };
  packet(5, 2)[3] |= 0x80;  // scrambled
  packet(5, 3)[3] |= 0x80;
  packet(6, 0)[1] |= 0x80;  // the flag, PES_packet_length garbled
  packet(6, 0)[9] ^= 0x40;
  packet(7, 0)[1] |= 0x80;  // the flag, the header intact
  const Outcome o = repair(input);
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out.find("rebuilt"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("transport_error_indicator cleared: 0 of 2, scrambled packets left: 2\n"), std::string::npos) << o.out;
  EXPECT_EQ(ptsOf(o.output, 0x101), ptsOf(oneTrack(16), 0x101));
  EXPECT_TRUE(o.output == input);
}

}  // namespace

namespace {

// A damaged audio packet (transport_error_indicator set, a byte garbled) followed, a packet of
// another PID between, by its intact copy with the same continuity_counter: the damaged one
// goes out as the copy, the frame is kept, and the copy stays where it is.
TEST(TransportStreamRepair, ADamagedPacketFollowedByItsIntactCopyIsWrittenAsTheCopy) {
  ac3_crc_init();
  const Bytes clean = oneTrack(12, true);  // 6 packets a PES with the one of PID 0x200
  for (const size_t k : {size_t{0}, size_t{2}, size_t{4}}) {
    SCOPED_TRACE(k);
    const size_t at = 188 * (2 + 6 * 5 + k);
    Bytes input(clean.begin(), clean.begin() + static_cast<long>(at + 188));
    const Bytes intact(clean.begin() + static_cast<long>(at), clean.begin() + static_cast<long>(at + 188));
    input.insert(input.end(), clean.begin() + static_cast<long>(188 * (2 + 6 * 5 + 5)),
                 clean.begin() + static_cast<long>(188 * (2 + 6 * 5 + 6)));  // the other PID's
    input.insert(input.end(), intact.begin(), intact.end());
    input.insert(input.end(), clean.begin() + static_cast<long>(at + 188), clean.end());
    Bytes expected = input;
    input[at + 1] |= 0x80;
    input[at + 150] ^= 0xFF;
    const Outcome o = repair(input);
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_NE(o.out.find("PID 0x0101: the packet at byte " + std::to_string(at) +
                         " (transport_error_indicator set) is written as its intact copy at byte " +
                         std::to_string(at + 2 * 188) + "\n"),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find(summaryLine(0x101, Counts{12, 0, 0, 0, 0, 0, 0})), std::string::npos) << o.out;
    EXPECT_TRUE(o.output == expected);
  }
}

}  // namespace

namespace {

// A packet of another PID moved onto the audio PID by a damaged PID field (the flag set, its
// continuity_counter off, the packet behind it continuing the count of the one in front), inside
// a PES or between two: not taken as audio, every frame kept, nothing written.
TEST(TransportStreamRepair, APacketMovedOntoTheAudioPidIsNotTakenAsAudio) {
  ac3_crc_init();
  const Bytes clean = oneTrack(12);
  Bytes foreign(188, 0xA5);
  foreign[0] = 0x47, foreign[1] = 0x81, foreign[2] = 0x01, foreign[3] = 0x19;  // PID 0x101, counter 9
  for (const size_t k : {size_t{3}, size_t{5}}) {
    SCOPED_TRACE(k);
    const size_t at = 188 * (2 + 5 * 5 + k);  // in front of PES 5's packet k
    Bytes input(clean.begin(), clean.begin() + static_cast<long>(at));
    input.insert(input.end(), foreign.begin(), foreign.end());
    input.insert(input.end(), clean.begin() + static_cast<long>(at), clean.end());
    const Outcome o = repair(input);
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_NE(o.out.find("PID 0x0101: the packet at byte " + std::to_string(at) +
                         " (transport_error_indicator set) fits nowhere in its PES"),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find(summaryLine(0x101, Counts{12, 0, 0, 0, 0, 0, 0})), std::string::npos) << o.out;
    EXPECT_TRUE(o.output == input);
  }
}

}  // namespace

// ---- MPEG-1 Layer II tracks ---------------------------------------------------

namespace {

// The Layer II frames of a PID's payload at the places the frames of `clean` have.
std::vector<Bytes> mp2FramesOf(const Bytes& payload, const Bytes& clean) {
  std::vector<Bytes> frames;
  mp2Header h;
  for (size_t at = 0; at + kMp2HeaderBytes <= clean.size() && readMp2Header(&clean[at], &h) == mp2HeaderStatus::layer2;) {
    const size_t end = std::min(clean.size(), at + static_cast<size_t>(h.frameBytes));
    frames.emplace_back(payload.begin() + static_cast<long>(at), payload.begin() + static_cast<long>(end));
    at = end;
  }
  return frames;
}

// Whether `frame` is silence standing for `original`: a Layer II frame of its length and of its
// header but for the fields that change frame to frame, every allocation 0 and its crc_check
// holding where it has one.
bool isMp2SilenceFor(const Bytes& frame, const Bytes& original) {
  mp2Header a, b;
  if (frame.size() != original.size() || readMp2Header(frame.data(), &a) != mp2HeaderStatus::layer2 ||
      readMp2Header(original.data(), &b) != mp2HeaderStatus::layer2 || a.frameBytes != static_cast<int32_t>(frame.size()) ||
      mp2HeaderChangeOf(b, a).change > mp2Change::free)
    return false;
  if (checkMp2Crc(frame.data(), a.frameBytes) == mp2Crc::fails) return false;
  const mp2AllocationLayout layout = mp2Allocation(a);
  int32_t bits = 0;
  for (int32_t sb = 0; sb < layout.sblimit; ++sb) bits += layout.nbal[sb] * (sb < layout.bound ? layout.channels : 1);
  const size_t from = kMp2HeaderBytes + (a.protection_bit == 0 ? kMp2CrcBytes : 0);
  return std::all_of(frame.begin() + static_cast<long>(from), frame.end(), [](uint8_t x) { return x == 0; }) && bits > 0;
}

std::vector<int> pidsOf(const Bytes& clean) {
  std::vector<int> pids;
  for (const auto& t : tracksOf(clean)) pids.push_back(t.first);
  return pids;
}

TEST(Mp2TrackFormat, FramesThatFillAStretchSilenceAndRepeats) {
  const auto recipeOf = [](std::vector<uint8_t> header) { return ts::kMp2Format.recipeOf(header.data()); };
  // 44.1 kHz 128 kbit/s joint stereo, crc_check: 417 bytes, 418 padded; 48 kHz 192 kbit/s: 576.
  const ts::SilenceRecipe joint44 = recipeOf({0xFF, 0xFC, 0x80, 0x64});
  const ts::SilenceRecipe stereo48 = recipeOf({0xFF, 0xFD, 0xA4, 0x04});
  const ts::SilenceRecipe padded44 = recipeOf({0xFF, 0xFC, 0x82, 0x64});
  EXPECT_EQ(ts::kMp2Format.sampleRateOf(joint44), 44100u);
  EXPECT_STREQ(ts::kMp2Format.layoutOf(joint44), "joint stereo");
  const struct {
    const char* name;
    ts::SilenceRecipe recipe;
    int64_t total;
    std::vector<int32_t> frames;  // empty: no such frames fill it
  } cases[] = {
      {"48 kHz: whole frames", stereo48, 3 * 576, {576, 576, 576}},
      {"48 kHz: no frame is padded", stereo48, 3 * 576 + 1, {}},
      {"44.1 kHz: frames of 417 only", joint44, 3 * 417, {417, 417, 417}},
      {"44.1 kHz: the padded ones first", joint44, 2 * 418 + 3 * 417, {418, 418, 417, 417, 417}},
      {"44.1 kHz: a padded recipe alike", padded44, 418 + 417, {418, 417}},
      {"44.1 kHz: as many as the bit rate puts in", joint44, 24 * 418 + 1 * 417, std::vector<int32_t>(24, 418)},
      {"44.1 kHz: less than a frame", joint44, 416, {}},
      {"44.1 kHz: between 1 and 2 frames", joint44, 600, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int32_t> got;
    if (ts::kMp2Format.fillingFrameBytes(c.recipe, c.total, 0) != 0)
      for (int64_t done = 0; done < c.total; done += got.back())
        got.push_back(ts::kMp2Format.fillingFrameBytes(c.recipe, c.total, done));
    std::vector<int32_t> want = c.frames;
    if (std::string(c.name) == "44.1 kHz: as many as the bit rate puts in") want.push_back(417);
    EXPECT_EQ(got, want);
  }
  // Silence of either length at 44.1 kHz, with the recipe's header, its padding_bit the length's.
  for (const int32_t bytes : {417, 418}) {
    Bytes frame(kMp2MaxFrameBytes, 0xAA);
    ts::kMp2Format.silence(joint44, bytes, frame.data());
    frame.resize(static_cast<size_t>(bytes));
    Bytes like(frame.size(), 0);
    const uint8_t head[4] = {0xFF, 0xFC, static_cast<uint8_t>(bytes == 418 ? 0x82 : 0x80), 0x64};
    std::copy(head, head + 4, like.begin());
    EXPECT_TRUE(isMp2SilenceFor(frame, like)) << bytes;
    EXPECT_EQ(checkMp2Crc(frame.data(), bytes), mp2Crc::holds) << bytes;
  }
  // The last frame kept repeats only as a frame of its own length.
  EXPECT_TRUE(ts::kMp2Format.mayRepeat(joint44, 417));
  EXPECT_FALSE(ts::kMp2Format.mayRepeat(joint44, 418));
  EXPECT_TRUE(ts::kMp2Format.mayRepeat(padded44, 418));
  EXPECT_TRUE(ts::kMp2Format.mayRepeat(stereo48, 576));
}

// A program of one MP2 track on 0x101 (stream_type 0x03): one frame a PES, stream_id 0xC0,
// the PTS 2160 apart (1152 samples at 48 kHz).
Bytes mp2Track(const std::vector<Bytes>& frames) {
  Bytes ts = patPacket(0, 0x100);
  const Bytes pmt = pmtPacket(0x100, 0, {{0x03, 0x101, {}}});
  ts.insert(ts.end(), pmt.begin(), pmt.end());
  uint8_t cc = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const size_t at = ts.size();
    appendPes(&ts, 0x101, &cc, 90000 + 2160 * i, frames[i].data(), frames[i].size());
    ts[at + 4 + 3] = 0xC0;  // an MPEG audio stream_id
  }
  return ts;
}

std::vector<Bytes> mp2FileFrames(const std::string& name, size_t count) {
  const Bytes file = fixture(name);
  std::vector<Bytes> frames = mp2FramesOf(file, file);
  frames.resize(count);
  return frames;
}

// What the MP2 walk keeps and what it passes over, in packets that came intact: a frame whose
// crc_check fails, or whose header breaks the stream's steadiness for one frame, becomes
// silence; a frame without crc_check, fields that change frame to frame, and a new header
// that holds for frames in a row are kept.
TEST(Mp2TrackRepair, TheWalkKeepsWhatIsSteadyAndIntact) {
  const std::vector<Bytes> crc = mp2FileFrames("mp2_joint48_192k_crc.mp2", 12);
  const std::vector<Bytes> plain = mp2FileFrames("mp2_stereo48_128k.mp2", 12);
  const std::vector<Bytes> other = mp2FileFrames("mp2_stereo48_384k_crc.mp2", 6);
  const auto with = [](std::vector<Bytes> f, size_t at, uint8_t mask, size_t i = 5) {
    f[i][at] ^= mask;
    return f;
  };
  std::vector<Bytes> stretch(crc.begin(), crc.begin() + 6);
  stretch.insert(stretch.end(), other.begin(), other.end());
  const struct {
    const char* name;
    std::vector<Bytes> frames;
    int replaced;  // frame 5 where one is
  } cases[] = {
      {"an allocation bit under the crc_check", with(crc, 6, 0x40), 1},
      {"a crc_check bit", with(crc, 4, 0x01), 1},
      {"bitrate_index", with(crc, 2, 0x20), 1},
      {"single_channel mode", with(crc, 3, 0xC0), 1},
      {"sampling_frequency", with(crc, 2, 0x04), 1},
      {"a sample bit without crc_check", with(plain, 300, 0x10), 0},
      {"stereo to joint stereo without crc_check", with(plain, 3, 0x40), 0},
      {"a new bit rate and mode for six frames", stretch, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes input = mp2Track(c.frames);
    const Outcome o = repair(input);
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_NE(o.out.find(summaryLine(0x101, Counts{12 - c.replaced, c.replaced}, true)), std::string::npos) << o.out;
    ASSERT_EQ(o.output.size(), input.size());
    const Bytes payload = payloadModel(o.output, 0x101);
    std::vector<Bytes> frames;
    for (size_t i = 0, at = 0; i < c.frames.size() && at + c.frames[i].size() <= payload.size(); at += c.frames[i++].size())
      frames.emplace_back(payload.begin() + static_cast<long>(at), payload.begin() + static_cast<long>(at + c.frames[i].size()));
    ASSERT_EQ(frames.size(), 12u);
    for (size_t i = 0; i < frames.size(); ++i)
      if (c.replaced > 0 && i == 5)
        EXPECT_TRUE(isMp2SilenceFor(frames[i], crc[i]));
      else
        EXPECT_TRUE(frames[i] == c.frames[i]) << i;
  }
}

TEST(Mp2TrackRepair, CleanRecordingsComeOutByteForByte) {
  const struct {
    const char* name;
    std::vector<std::pair<int, bool>> tracks;  // PID, MP2
    std::vector<int> frames;
  } cases[] = {
      {"ts_mp2_stereo48.ts", {{0x101, true}}, {84}},
      {"ts_mp2_stereo48_256k_crc.ts", {{0x101, true}}, {84}},
      {"ts_mp2_joint44_crc.ts", {{0x101, true}}, {77}},
      {"ts_mp2_stereo44_384k.ts", {{0x101, true}}, {77}},  // padded and unpadded frames
      {"ts_mp2_mono48_crc_null.ts", {{0x101, true}}, {84}},
      {"ts_mp2_longpes.ts", {{0x101, true}}, {42}},
      {"ts_mp2_m2ts.m2ts", {{0x101, true}}, {84}},
      {"ts_mp2_stereo48_dropvideo.ts", {{0x101, true}}, {84}},
      {"ts_mp2_two.ts", {{0x101, true}, {0x102, true}}, {42, 42}},
      {"ts_mp2_ac3.ts", {{0x101, true}, {0x102, false}}, {42, 32}},
      {"sample.ts", {{0x101, true}}, {56}},  // 32 kHz
      // Bits flipped in frames without crc_check, or where the crc_check covers none of them:
      // nothing tells them, and the frames are kept.
      {"ts_mp2_stereo48_flip.ts", {{0x101, true}}, {84}},
      {"ts_mp2_stereo48_256k_crc_flip.ts", {{0x101, true}}, {84}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes input = fixture(c.name);
    for (const std::vector<std::string>& options : {std::vector<std::string>{}, std::vector<std::string>{"--robust"}}) {
      const Outcome o = repair(input, options);
      std::string want = kBanner;
      for (size_t i = 0; i < c.tracks.size(); ++i)
        want += summaryLine(c.tracks[i].first, Counts{c.frames[i]}, c.tracks[i].second);
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.out, want);
      EXPECT_TRUE(o.output == input);
    }
  }
}

// Damage in place (transport_error_indicator with a garbled payload, bits flipped under the
// crc_check) and lost packets: every other packet as it came and in order, every frame the
// original's or silence of its length, the continuity_counter without a gap, and nothing
// left as it is.
TEST(Mp2TrackRepair, DamagedAndLostFramesBecomeSilenceOfTheirLength) {
  const struct {
    const char* damaged;
    const char* clean;
    bool lost;  // packets were lost: the output is as long as the clean recording
    bool flagged = false;  // the damage came in packets with transport_error_indicator set
  } cases[] = {
      {"ts_mp2_stereo48_tei.ts", "ts_mp2_stereo48.ts", false, true},
      {"ts_mp2_joint44_crc_tei.ts", "ts_mp2_joint44_crc.ts", false, true},
      {"ts_mp2_joint44_crc_flip.ts", "ts_mp2_joint44_crc.ts", false},
      {"ts_mp2_stereo44_384k_tei.ts", "ts_mp2_stereo44_384k.ts", false, true},
      {"ts_mp2_mono48_crc_null_tei.ts", "ts_mp2_mono48_crc_null.ts", false, true},
      {"ts_mp2_m2ts_tei.m2ts", "ts_mp2_m2ts.m2ts", false, true},
      {"ts_mp2_ac3_tei.ts", "ts_mp2_ac3.ts", false, true},
      {"ts_mp2_two_tei.ts", "ts_mp2_two.ts", false, true},
      {"ts_mp2_stereo48_drop1.ts", "ts_mp2_stereo48.ts", true},
      {"ts_mp2_stereo48_drop5.ts", "ts_mp2_stereo48.ts", true},
      {"ts_mp2_stereo48_droppesstart.ts", "ts_mp2_stereo48.ts", true},
      {"ts_mp2_joint44_crc_drop1.ts", "ts_mp2_joint44_crc.ts", true},
      {"ts_mp2_stereo44_384k_drop1.ts", "ts_mp2_stereo44_384k.ts", true},
      {"ts_mp2_stereo44_384k_droppes.ts", "ts_mp2_stereo44_384k.ts", true},  // 1253 and 1254 bytes
      {"ts_mp2_stereo48_256k_crc_droppes.ts", "ts_mp2_stereo48_256k_crc.ts", true},
      {"ts_mp2_stereo48_256k_crc_drop20.ts", "ts_mp2_stereo48_256k_crc.ts", true},
      {"ts_mp2_m2ts_drop1.m2ts", "ts_mp2_m2ts.m2ts", true},
      {"ts_mp2_longpes_drop1.ts", "ts_mp2_longpes.ts", true},
      {"ts_mp2_longpes_drop5.ts", "ts_mp2_longpes.ts", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damaged);
    const Bytes input = fixture(c.damaged);
    const Bytes clean = fixture(c.clean);
    const Outcome o = repair(input);
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(o.out.find("left as it is"), std::string::npos) << o.out;
    // An MP2 track's summary says nothing of sync words, AC-3's.
    for (size_t at = o.out.find("(MP2): "); at != std::string::npos; at = o.out.find("(MP2): ", at + 1))
      EXPECT_EQ(o.out.substr(at, o.out.find('\n', at) - at).find("sync word"), std::string::npos);
    EXPECT_EQ(o.output.size(), c.lost ? clean.size() : input.size());
    const std::vector<int> pids = pidsOf(clean);
    EXPECT_TRUE(otherPackets(o.output, pids) == otherPackets(input, pids));
    for (const auto& t : tracksOf(clean)) {
      const int pid = t.first;
      SCOPED_TRACE(pid);
      int last = -1;
      for (const uint8_t* q : packetsOf(o.output).packets) {
        if (pidOf(q) != pid) continue;
        EXPECT_EQ(q[1] & 0x80, 0);
        if (last >= 0) {
          ASSERT_EQ(q[3] & 0x0F, (last + 1) & 0x0F);
        }
        last = q[3] & 0x0F;
      }
      if (t.second != ts::AudioFormat::Mp2) continue;
      const Bytes cleanPayload = payloadModel(clean, pid);
      const Bytes repairedPayload = payloadModel(o.output, pid);
      ASSERT_EQ(repairedPayload.size(), cleanPayload.size());
      const std::vector<Bytes> original = mp2FramesOf(cleanPayload, cleanPayload);
      const std::vector<Bytes> repaired = mp2FramesOf(repairedPayload, cleanPayload);
      // In place, a frame that came damaged is one the repair replaced.
      const std::vector<Bytes> damaged = c.lost ? original : mp2FramesOf(payloadModel(input, pid), cleanPayload);
      // Each frame is as it came, or silence where it came damaged (a bit flipped where no
      // crc_check covers it goes unseen); every byte of a packet with the flag set is seen.
      int silence = 0;
      for (size_t f = 0; f < original.size(); ++f) {
        if (repaired[f] == original[f] || (!c.lost && !c.flagged && repaired[f] == damaged[f])) continue;
        ++silence;
        EXPECT_TRUE(isMp2SilenceFor(repaired[f], original[f])) << "frame " << f;
        if (!c.lost) {
          EXPECT_FALSE(damaged[f] == original[f]) << "frame " << f;
        }
      }
      EXPECT_GT(silence, 0);
      EXPECT_LE(silence, 8);
    }
    // A repair of the repair changes nothing.
    EXPECT_TRUE(repair(o.output).output == o.output);
  }
}

// With --robust a damaged or lost frame is the intact frame before it where that has its length.
TEST(Mp2TrackRepair, RobustRepeatsTheLastIntactFrameOfItsLength) {
  const struct {
    const char* damaged;
    const char* clean;
    const char* line;
  } cases[] = {
      {"ts_mp2_stereo48_tei.ts", "ts_mp2_stereo48.ts",
       "PID 0x0101: frame at 00:00:00.216 (byte 10268) replaced with the frame at 00:00:00.192\n"},
      {"ts_mp2_stereo48_256k_crc_droppes.ts", "ts_mp2_stereo48_256k_crc.ts", "inserted as a repeat of the frame at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damaged);
    const Outcome o = repair(fixture(c.damaged), {"--robust"});
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_NE(o.out.find(c.line), std::string::npos) << o.out;
    const Bytes cleanPayload = payloadModel(fixture(c.clean), 0x101);
    const std::vector<Bytes> original = mp2FramesOf(cleanPayload, cleanPayload);
    const std::vector<Bytes> repaired = mp2FramesOf(payloadModel(o.output, 0x101), cleanPayload);
    int repeats = 0;
    for (size_t f = 1; f < repaired.size(); ++f) {
      if (repaired[f] == original[f]) continue;
      ++repeats;
      EXPECT_TRUE(repaired[f] == repaired[f - 1]) << "frame " << f;
    }
    EXPECT_GT(repeats, 0);
  }
}

TEST(Mp2TrackRepair, TheJsonReportGivesEachTrackItsFormatRateAndLayout) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("in.ts"), fixture("ts_mp2_ac3_tei.ts"));
  ASSERT_EQ(testutil::run(kExe, {"--json", "report.json", "in.ts", "out.ts"}, dir.path(), "zaltrin").status, 0);
  const Bytes report = testutil::readFile(dir.file("report.json"));
  const std::string text(report.begin(), report.end());
  EXPECT_NE(text.find("\"sample_rate\":null,\"layout\":null,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"tracks\":[{\"pid\":257,\"format\":\"MP2\",\"sample_rate\":48000,\"layout\":\"joint stereo\","
                      "\"input_seconds\":1.008000,\"output_seconds\":1.008000,\"frames\":{\"intact\":40,\"replaced\":2,"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("{\"pid\":258,\"format\":\"AC-3\",\"sample_rate\":48000,\"layout\":\"2/0\","
                      "\"input_seconds\":1.024000,\"output_seconds\":1.024000,"),
            std::string::npos)
      << text;
}

// A frame of silence the repair wrote decodes to exact digital zero.
TEST(Mp2TrackRepair, ASilenceFrameDecodesToZeros) {
  REQUIRE_TOOLS((std::vector<testutil::ExternalTool>{{"ffmpeg", "ffmpeg"}}));
  testutil::TempDir dir;
  const std::string out = dir.file("out.ts");
  ASSERT_EQ(testutil::run(kExe, {kData + "/ts_mp2_joint44_crc_tei.ts", out}).status, 0);
  const Bytes clean = payloadModel(fixture("ts_mp2_joint44_crc.ts"), 0x101);
  const std::vector<Bytes> original = mp2FramesOf(clean, clean);
  const std::vector<Bytes> repaired = mp2FramesOf(payloadModel(testutil::readFile(out), 0x101), clean);
  Bytes silence;
  for (size_t f = 0; f < repaired.size(); ++f)
    if (!(repaired[f] == original[f])) silence.insert(silence.end(), repaired[f].begin(), repaired[f].end());
  ASSERT_FALSE(silence.empty());
  testutil::writeFile(dir.file("silence.mp2"), silence);
  std::string text;
  ASSERT_EQ(testutil::shell("ffmpeg -v error -y -i '" + dir.file("silence.mp2") + "' -f s16le '" + dir.file("pcm") + "'", &text), 0)
      << text;
  const Bytes pcm = testutil::readFile(dir.file("pcm"));
  EXPECT_GE(pcm.size(), 1152u * 2 * 2);
  EXPECT_TRUE(std::all_of(pcm.begin(), pcm.end(), [](uint8_t x) { return x == 0; }));
}

}  // namespace
