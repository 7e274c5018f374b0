// The program tables in memory, packets made by tests/ts_builders.hpp handed over as the packet
// loop hands them: whatever order the PAT and the PMTs come in, however many programs and
// tracks they name, sections across packets and several in one, lost packets, packets with
// transport_error_indicator set and copies whose CRC_32 fails alike. Then the built zaltrin
// on streams made here.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.hpp"
#include "ts/packet.hpp"
#include "ts/psi.hpp"
#include "ts_builders.hpp"

namespace {

using namespace tsbuild;
namespace ts = zaltrin::ts;

using Packets = std::vector<Bytes>;
using Pids = std::vector<uint16_t>;

// Packets of several PIDs in the order they are added, each PID's continuity_counter counting on.
struct Mux {
  uint8_t cc[8192] = {};
  Packets packets;
  Mux& add(uint16_t pid, const std::vector<Bytes>& sections) {
    for (Bytes& p : packetize(pid, &cc[pid], sections)) packets.push_back(std::move(p));
    return *this;
  }
};

Bytes pat(uint8_t version, const std::vector<std::pair<uint16_t, uint16_t>>& programs, uint8_t number = 0,
          uint8_t last = 0) {
  return makeSection(0x00, 0x0001, version, patBody(programs), number, last);
}

Bytes pmt(uint16_t program, uint8_t version, const std::vector<EsEntry>& entries) {
  return makeSection(0x02, program, version, pmtBody(0x1FFF, entries));
}

// `n` AC-3 entries (stream_type 0x81) on PIDs from `first` on.
std::vector<EsEntry> ac3Entries(uint16_t first, int n) {
  std::vector<EsEntry> e;
  for (int i = 0; i < n; ++i) e.push_back({0x81, static_cast<uint16_t>(first + i), {}});
  return e;
}

Pids pidRange(uint16_t first, int n) {
  Pids p;
  for (int i = 0; i < n; ++i) p.push_back(static_cast<uint16_t>(first + i));
  return p;
}

Bytes withFlipped(Bytes section, size_t at, uint8_t bits) {
  section[at] ^= bits;
  return section;
}

// Every packet handed over where mayCarryProgramTable wants it, as the packet loop does.
std::unique_ptr<ts::ProgramTables> tablesOf(const Packets& packets) {
  auto t = std::make_unique<ts::ProgramTables>();
  for (const Bytes& p : packets) {
    const ts::PacketHeader h = ts::readPacketHeader(p.data());
    if (ts::mayCarryProgramTable(*t, h.pid)) ts::takeProgramPacket(t.get(), h, p.data());
  }
  return t;
}

Pids trackPids(const ts::ProgramTables& t) {
  Pids p;
  for (int i = 0; i < t.trackCount; ++i) p.push_back(t.tracks[i].pid);
  return p;
}

TEST(ProgramTables, TheTracksOfEveryTableInAnyOrderAndOfAnyCount) {
  const Bytes pmt1 = pmt(1, 0, {{0x81, 0x44, {}}});
  const Bytes big = pmt(1, 0, ac3Entries(0x200, 70));  // 366 bytes: three packets
  Bytes flippedPid = pmt(1, 0, {{0x81, 0x44, {}}});
  flippedPid[14] ^= 0x08;  // names 0x4C, and its CRC_32 fails
  const Bytes patTo100 = pat(0, {{1, 0x100}});
  std::vector<std::pair<uint16_t, uint16_t>> seventy;
  std::vector<Bytes> seventyPmts;
  for (uint16_t i = 0; i < 70; ++i) {
    seventy.emplace_back(i + 1, 0x1000 + i);
    seventyPmts.push_back(pmt(i + 1, 0, {{0x81, static_cast<uint16_t>(0x300 + i), {}}}));
  }
  const auto seventyPrograms = [&]() {
    Mux m;
    m.add(0, {pat(0, seventy)});
    for (uint16_t i = 0; i < 70; ++i) m.add(0x1000 + i, {seventyPmts[i]});
    return m.packets;
  };
  const auto lostInside = [&](bool secondCopy) {
    Mux m;
    m.add(0, {patTo100}).add(0x100, {big});
    m.packets.erase(m.packets.begin() + 2);  // the PMT's second packet
    if (secondCopy) m.add(0x100, {big});
    return m.packets;
  };
  const auto withErrorFlag = [&](int copies) {
    Mux m;
    m.add(0, {patTo100});
    for (int i = 0; i < copies; ++i) {
      m.add(0x100, {pmt1});
      m.packets.back()[1] |= 0x80;  // transport_error_indicator
    }
    return m.packets;
  };
  const struct {
    const char* name;
    Packets packets;
    Pids tracks;
    uint32_t agreed;  // sections taken as their failed copies agree
    uint32_t bad;     // copies failed, taken or not
  } cases[] = {
      {"a PMT before the PAT", Mux().add(0x100, {pmt(1, 0, {{0x81, 0x44, {}}, {0x87, 0x45, {}}})}).add(0, {patTo100}).packets,
       {0x44, 0x45}, 0, 0},
      {"a PMT before a PAT that names another PID", Mux().add(0x100, {pmt1}).add(0, {pat(0, {{1, 0x200}})}).packets, {}, 0, 0},
      {"a PMT and never a PAT", Mux().add(0x100, {pmt1}).packets, {}, 0, 0},
      {"versions before the PAT and after it, in the order first named",
       Mux()
           .add(0x100, {pmt1})
           .add(0x100, {pmt(1, 1, {{0x81, 0x46, {}}, {0x81, 0x45, {}}})})
           .add(0, {patTo100})
           .add(0x100, {pmt(1, 2, {{0x81, 0x47, {}}})})
           .packets,
       {0x44, 0x46, 0x45, 0x47}, 0, 0},
      {"a PAT in two sections",
       Mux()
           .add(0, {pat(0, {{1, 0x100}}, 0, 1)})
           .add(0, {pat(0, {{2, 0x200}}, 1, 1)})
           .add(0x100, {pmt1})
           .add(0x200, {pmt(2, 0, {{0x81, 0x55, {}}})})
           .packets,
       {0x44, 0x55}, 0, 0},
      {"a PAT of 70 programs", seventyPrograms(), pidRange(0x300, 70), 0, 0},
      {"a PMT of 70 AC-3 tracks", Mux().add(0, {patTo100}).add(0x100, {big}).packets, pidRange(0x200, 70), 0, 0},
      {"two PMTs on one PID, the second beginning in the packet where the first ends",
       Mux().add(0, {pat(0, {{1, 0x100}, {2, 0x100}})}).add(0x100, {big, pmt(2, 0, {{0x81, 0x99, {}}})}).packets,
       [] {
         Pids p = pidRange(0x200, 70);
         p.push_back(0x99);
         return p;
       }(),
       0, 0},
      {"a packet lost inside a section", lostInside(false), {}, 0, 0},
      {"a packet lost inside a section, the next copy whole", lostInside(true), pidRange(0x200, 70), 0, 0},
      {"PAT and PMT, every copy's CRC_32 failing alike",
       Mux()
           .add(0, {withFlipped(patTo100, 12, 0x40)})
           .add(0x100, {withFlipped(pmt1, 17, 0x01)})
           .add(0, {withFlipped(patTo100, 12, 0x40)})
           .add(0x100, {withFlipped(pmt1, 17, 0x01)})
           .add(0x100, {withFlipped(pmt1, 17, 0x01)})
           .packets,
       {0x44}, 2, 5},
      {"one copy whose CRC_32 fails", Mux().add(0, {patTo100}).add(0x100, {withFlipped(pmt1, 17, 0x01)}).packets, {}, 0, 1},
      {"failed copies that differ",
       Mux().add(0, {patTo100}).add(0x100, {withFlipped(pmt1, 17, 0x01)}).add(0x100, {withFlipped(pmt1, 17, 0x02)}).packets,
       {}, 0, 2},
      {"failed copies alike of a version that came right",
       Mux().add(0, {patTo100}).add(0x100, {pmt1}).add(0x100, {flippedPid}).add(0x100, {flippedPid}).packets, {0x44}, 0, 2},
      {"failed copies alike of a new version",
       Mux()
           .add(0, {patTo100})
           .add(0x100, {pmt1})
           .add(0x100, {withFlipped(pmt(1, 1, {{0x81, 0x44, {}}}), 14, 0x08)})
           .add(0x100, {withFlipped(pmt(1, 1, {{0x81, 0x44, {}}}), 14, 0x08)})
           .packets,
       {0x44, 0x4C}, 1, 2},
      {"one copy with transport_error_indicator set", withErrorFlag(1), {}, 0, 1},
      {"two copies alike with transport_error_indicator set", withErrorFlag(2), {0x44}, 1, 2},

  };
  for (const auto& c : cases) {
    const auto t = tablesOf(c.packets);
    EXPECT_EQ(trackPids(*t), c.tracks) << c.name;
    EXPECT_EQ(t->agreedSections, c.agreed) << c.name;
    EXPECT_EQ(t->badSections, c.bad) << c.name;
    for (const uint16_t pid : c.tracks) EXPECT_NE(ts::trackOn(*t, pid), nullptr) << c.name << " " << pid;
  }
}

// What the packet loop must hand over: the PAT's PID, the PMTs', and any PID until its first
// intact payload_unit_start payload shows PES packets, other tables or scrambling.
TEST(ProgramTables, ThePacketLoopHandsOverOnlyPidsThatMayCarryThem) {
  const Bytes frame(300, 0x11);
  uint8_t cc = 0;
  Mux m;
  for (Bytes& p : pesPackets(0x44, &cc, 90000, frame.data(), frame.size())) m.packets.push_back(std::move(p));
  cc = 0;
  for (Bytes& p : pesPackets(0x45, &cc, 90000, frame.data(), frame.size())) m.packets.push_back(std::move(p));
  m.packets[2][1] |= 0x80;  // 0x45's first packet: its start code not taken at its word
  m.add(0x11, {makeSection(0x42, 1, 0, {0xFF, 0x01, 0xFF})});  // a DVB SDT
  m.add(0x100, {pmt(1, 0, {{0x81, 0x44, {}}})});
  m.packets.push_back(packetOf(0x46, 0, true, Bytes(184, 0x00)));
  m.packets.back()[3] |= 0x80;  // transport_scrambling_control
  auto t = tablesOf(m.packets);
  const struct {
    uint16_t pid;
    bool wanted;
  } before[] = {{0x0000, true}, {0x0044, false}, {0x0045, true}, {0x0011, false},
                {0x0100, true}, {0x0046, false}, {0x0047, true}, {0x1FFF, false}};
  for (const auto& c : before) EXPECT_EQ(ts::mayCarryProgramTable(*t, c.pid), c.wanted) << c.pid;
  EXPECT_EQ(t->trackCount, 0);
  // A PAT naming the SDT's PID as a PMT's: its packets are wanted from then on.
  const Packets patPackets = Mux().add(0, {pat(0, {{1, 0x100}, {2, 0x11}})}).packets;
  ts::takeProgramPacket(t.get(), ts::readPacketHeader(patPackets[0].data()), patPackets[0].data());
  EXPECT_TRUE(ts::mayCarryProgramTable(*t, 0x11));
  EXPECT_TRUE(ts::isProgramTablePid(*t, 0x11));
  EXPECT_FALSE(ts::isProgramTablePid(*t, 0x45));
  EXPECT_EQ(t->trackCount, 1);  // the track the PMT named before
}

// The head of the file is read up to where every section of the current PAT and a section of
// each PMT it names have come.
TEST(ProgramTables, CompleteOnceEverySectionOfThePatAndEachPmtCame) {
  const Packets packets = Mux()
                              .add(0x200, {pmt(2, 0, {{0x81, 0x55, {}}})})
                              .add(0, {pat(0, {{1, 0x100}}, 0, 1)})
                              .add(0x100, {pmt(1, 0, {{0x81, 0x44, {}}})})
                              .add(0, {pat(0, {{2, 0x200}}, 1, 1)})
                              .packets;
  ts::ProgramTables t;
  std::vector<bool> complete;
  for (const Bytes& p : packets) {
    ts::takeProgramPacket(&t, ts::readPacketHeader(p.data()), p.data());
    complete.push_back(ts::programTablesComplete(t));
  }
  EXPECT_EQ(complete, (std::vector<bool>{false, false, false, true}));
}

// The built zaltrin on a stream of PAT, PMT and `frames` AC-3 frames of 768 bytes on `pid`,
// the frame `damaged` with a byte changed.
Bytes streamOf(const Packets& tables, uint16_t pid, int frames, int damaged) {
  const Bytes ac3 = testutil::readFile(std::string(TEST_DATA_DIR) + "/stereo48_192k.ac3");
  const size_t have = ac3.size() / 768;
  Bytes out;
  for (const Bytes& p : tables) out.insert(out.end(), p.begin(), p.end());
  uint8_t cc = 0;
  for (int i = 0; i < frames; ++i) {
    Bytes frame(ac3.begin() + static_cast<long>(i % have * 768), ac3.begin() + static_cast<long>(i % have * 768 + 768));
    if (i == damaged) frame[400] ^= 0x5A;
    for (const Bytes& p : pesPackets(pid, &cc, 90000 + uint64_t{2880} * static_cast<uint64_t>(i), frame.data(), 768))
      out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

testutil::RunResult runZaltrin(const Bytes& input, const std::vector<std::string>& options) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("in.ts"), input);
  std::vector<std::string> args = options;
  args.insert(args.end(), {"in.ts", "out.ts"});
  return testutil::run(ZALTRIN_EXE, args, dir.path(), "zaltrin");
}

TEST(ProgramTablesRun, TracksOfAPmtBeforeThePatPastThe64thAndOfCopiesSpoiltAlikeAreRepaired) {
  const std::string replacedOne = "(AC-3): frames intact: 39, replaced with silence: 1, ";
  const Bytes before = streamOf(Mux().add(0x100, {pmt(1, 0, {{0x81, 0x101, {}}})}).add(0, {pat(0, {{1, 0x100}})}).packets,
                                0x101, 40, 10);
  const auto a = runZaltrin(before, {});
  EXPECT_EQ(a.status, 0) << a.out;
  EXPECT_NE(a.out.find("PID 0x0101 " + replacedOne), std::string::npos) << a.out;

  // 70 programs, the last one's PMT naming 70 AC-3 tracks: the last of them asked for.
  std::vector<std::pair<uint16_t, uint16_t>> programs;
  for (uint16_t i = 0; i < 70; ++i) programs.emplace_back(i + 1, 0x1000 + i);
  const Bytes many = streamOf(Mux().add(0, {pat(0, programs)}).add(0x1045, {pmt(70, 0, ac3Entries(0x200, 70))}).packets,
                              0x245, 40, 10);
  const auto b = runZaltrin(many, {"--pid", "0x245"});
  EXPECT_EQ(b.status, 0) << b.out;
  EXPECT_EQ(b.out.find("carries no AC-3 or MP2 track"), std::string::npos) << b.out;
  EXPECT_NE(b.out.find("PID 0x0245 " + replacedOne), std::string::npos) << b.out;

  // Every copy of the PMT spoilt alike: its track is repaired, and the failing CRC_32 said.
  Bytes spoilt = pmt(1, 0, {{0x81, 0x101, {}}});
  spoilt[spoilt.size() - 1] ^= 0x01;  // the CRC_32's last bit
  const Bytes weak = streamOf(Mux().add(0, {pat(0, {{1, 0x100}})}).add(0x100, {spoilt, spoilt}).packets, 0x101, 40, 10);
  const auto c = runZaltrin(weak, {});
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_NE(c.out.find("Program tables: 1 section(s) taken with a failing CRC_32, as copies of each agree byte for "
                       "byte\n"),
            std::string::npos)
      << c.out;
  EXPECT_NE(c.out.find("PID 0x0101 " + replacedOne), std::string::npos) << c.out;
}

}  // namespace
