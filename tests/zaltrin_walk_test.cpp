// The walkers over the ring in every shape it can run in (one block or many, tiny blocks,
// reader threads or none, the sink in a thread or not), against models that take the input
// one byte at a time: the classic walk's frames (positions, records, verdicts on the check
// words, the zero-filled last frame), in stored and in swapped order, with and without a
// limit; the inspection's byte order and E-AC-3 verdict and the classic peak; and the repair
// of both modes, whose plan, output, messages and result must not depend on the shape (the
// classic one also equals the model's repair). The inputs: random streams, frames, sync words
// and E-AC-3 placed on every side of a block edge, long streams, outputs that fill up, and an
// input that cannot be read. And two repairs at once, each as it runs alone.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <tuple>

#include "test_util.hpp"
#include "zaltrin_fixtures.hpp"
#include "zaltrin_runs.hpp"

using namespace zaltrin;
using zfix::Bytes;

namespace {

// ---- the byte-at-a-time models ------------------------------------------------------------

// The CRC a byte at a time, from the compile-time form: none of the run-time kernels.
bool modelCheckWordsPass(const uint8_t* f, FrameSizes s) {
  return crcBytes(f + 2, 2 * s.crc1Words - 2, 0) == 0 &&
         crcBytes(f + 2 * s.crc1Words, 2 * (s.words - s.crc1Words), 0) == 0;
}

struct ModelFrame {
  int64_t at;
  FrameSizes sizes;
  Bytes bytes;  // zero-filled to its length where the input ends
  bool intact;
  ac3FrameInfo record;  // check words as stored, none computed
};

// The classic walk one byte at a time: a 0x0B followed by 0x77 and three more bytes is a sync
// word; with a table entry in its byte 4 it begins a frame and the search goes on behind the
// frame, else right behind the sync word. A 0x0B followed by anything else takes that byte
// with it.
std::vector<ModelFrame> modelFrames(const Bytes& d) {
  std::vector<ModelFrame> frames;
  const size_t n = d.size();
  size_t i = 0;
  while (i < n) {
    if (d[i] != 0x0B) {
      ++i;
      continue;
    }
    if (i + 1 >= n) break;
    if (d[i + 1] != 0x77) {
      i += 2;
      continue;
    }
    if (i + 4 >= n) break;
    const FrameSizes sizes = sizeLookup(d[i + 4] >> 6, d[i + 4] & 0x3F);
    if (sizes.words == 0) {
      i += 2;
      continue;
    }
    ModelFrame f;
    f.at = static_cast<int64_t>(i);
    f.sizes = sizes;
    const size_t len = 2 * static_cast<size_t>(sizes.words);
    f.bytes.assign(len, 0);
    for (size_t k = 0; k < len && i + k < n; ++k) f.bytes[k] = d[i + k];
    f.intact = modelCheckWordsPass(f.bytes.data(), sizes);
    ac3FrameInfo& r = f.record;
    r.sizeByte = f.bytes[4];
    r.fscod = static_cast<uint8_t>(f.bytes[4] >> 6);
    r.frmsizecod = static_cast<uint8_t>(f.bytes[4] & 0x3F);
    r.crc1 = static_cast<uint32_t>(f.bytes[2]) << 8 | f.bytes[3];
    r.crc2 = static_cast<uint32_t>(f.bytes[len - 2]) << 8 | f.bytes[len - 1];
    r.auxFlag = f.bytes[len - 3] & 0x02;
    r.filePos = f.at;
    r.frameSize = sizes.words;
    frames.push_back(f);
    i += len;
  }
  return frames;
}

// The classic peak: the first frame with the highest frame-size code.
bool modelPeak(const std::vector<ModelFrame>& frames, ac3FrameInfo* peak) {
  bool any = false;
  for (const ModelFrame& f : frames)
    if (!any || f.record.frmsizecod > peak->frmsizecod) {
      *peak = f.record;
      any = true;
    }
  return any;
}

// The input in swapped order as the ring hands it out: pairs exchanged, an odd last byte left out.
Bytes swappedView(const Bytes& d) {
  Bytes v = zfix::swab(d);
  v.resize(v.size() & ~size_t{1});
  return v;
}

// The inspection one position at a time over the whole input. Until the first intact frame,
// every 0x0B from the start opens a sync word in stored order there and in swapped order at
// its pair partner, stored order first: a chain of two E-AC-3 sync words is E-AC-3, an intact
// AC-3 frame sets the byte order. From that frame on, the frames are followed in that order:
// each sync word leads to the next by its AC-3 length (two bytes on without one); an E-AC-3
// chain is E-AC-3, and so is the second E-AC-3 frame that begins where the frame before it
// ended and whose own length leads to a sync word.
struct ModelInspection {
  bool holdsEac3 = false;
  ByteOrder order = ByteOrder::Normal;
};

ModelInspection modelInspect(const Bytes& d) {
  const Bytes views[2] = {d, swappedView(d)};
  const auto sync = [&](int o, size_t p) {
    const Bytes& v = views[o];
    return p + 1 < v.size() && v[p] == 0x0B && v[p + 1] == 0x77;
  };
  const auto eac3Sync = [&](int o, size_t p) {
    const Bytes& v = views[o];
    if (p + 6 > v.size() || !sync(o, p)) return false;
    const unsigned bsid = v[p + 5] >> 3;
    return bsid >= 11 && bsid <= 16;
  };
  const auto eac3Bytes = [&](int o, size_t p) {
    const Bytes& v = views[o];
    return 2 * (((static_cast<size_t>(v[p + 2]) & 7) << 8 | v[p + 3]) + 1);
  };
  const auto chain = [&](int o, size_t p) { return eac3Sync(o, p) && eac3Sync(o, p + eac3Bytes(o, p)); };
  const auto intact = [&](int o, size_t p) {
    const Bytes& v = views[o];
    if (p + 5 > v.size() || !sync(o, p)) return false;
    const FrameSizes s = sizeLookup(v[p + 4] >> 6, v[p + 4] & 0x3F);
    return s.words != 0 && p + 2 * static_cast<size_t>(s.words) <= v.size() && modelCheckWordsPass(v.data() + p, s);
  };
  ModelInspection m;
  int order = -1;
  size_t next = 0;
  for (size_t r = 0; r < d.size() && order < 0; ++r) {
    if (d[r] != 0x0B) continue;
    for (int o = 0; o < 2 && order < 0; ++o) {
      const size_t p = r ^ static_cast<size_t>(o);
      if (!sync(o, p)) continue;
      if (chain(o, p)) {
        m.holdsEac3 = true;
        return m;
      }
      if (intact(o, p)) {
        order = o;
        next = p;
      }
    }
  }
  if (order < 0) return m;
  m.order = order == 1 ? ByteOrder::Swapped : ByteOrder::Normal;
  const Bytes& v = views[order];
  int dependent = 0;
  for (;;) {
    size_t p = next;
    while (p < v.size() && !sync(order, p)) ++p;
    if (p >= v.size()) return m;
    if (chain(order, p)) {
      m.holdsEac3 = true;
      return m;
    }
    if (eac3Sync(order, p) && p == next && sync(order, p + eac3Bytes(order, p))) {
      if (++dependent >= 2) {
        m.holdsEac3 = true;
        return m;
      }
      next = p + eac3Bytes(order, p);
      continue;
    }
    const uint8_t sizeByte = p + 4 < v.size() ? v[p + 4] : 0xFF;
    const FrameSizes s = sizeLookup(sizeByte >> 6, sizeByte & 0x3F);
    next = s.words != 0 ? p + 2 * static_cast<size_t>(s.words) : p + 2;
  }
}

// The classic repair from the models: the frames in the stream's own order, each that fails
// its check words or lies below the peak handed to the per-frame step, the rest copied; the
// output in the input's order. Each frame's lines with the output offset they come before.
struct ModelRepair {
  InputVerdict verdict = InputVerdict::Repairable;
  bool holdsEac3 = false;  // repaired by the E-AC-3 walk, which this model does not make
  ByteOrder order = ByteOrder::Normal;
  bool anyPeak = false;
  ac3FrameInfo peak;
  Bytes output;
  std::string messages;
  std::vector<std::pair<size_t, std::string>> lines;
};

ModelRepair modelRepair(const Bytes& data) {
  ModelRepair m;
  const ModelInspection inspection = modelInspect(data);
  if (inspection.holdsEac3) {
    m.holdsEac3 = true;
    return m;
  }
  m.order = inspection.order;
  const bool swapped = m.order == ByteOrder::Swapped;
  const std::vector<ModelFrame> frames = modelFrames(swapped ? swappedView(data) : data);
  m.anyPeak = modelPeak(frames, &m.peak);
  const ac3FrameInfo peak = m.anyPeak ? m.peak : ac3FrameInfo{};
  static thread_local uint8_t buffer[kFrameBufferBytes];
  uint32_t number = 0;
  for (const ModelFrame& f : frames) {
    ++number;
    if (f.intact && f.record.frmsizecod >= peak.frmsizecod) {
      m.output.insert(m.output.end(), f.bytes.begin(), f.bytes.end());
      continue;
    }
    std::copy(f.bytes.begin(), f.bytes.end(), buffer);
    char text[kFrameTextBytes];
    size_t length = 0;
    const size_t out = repairFrame(f.record, f.intact, number, peak, buffer, text, &length);
    if (length > 0) m.lines.emplace_back(m.output.size(), std::string(text, length));
    m.messages.append(text, length);
    m.output.insert(m.output.end(), buffer, buffer + out);
  }
  if (swapped) m.output = zfix::swab(m.output);
  return m;
}

// What is left of the model's repair when writes stop at `limit` bytes of output: the bytes
// up to the limit, and the lines of every piece of the sink up to the one whose write fails.
// A frame's lines go with the piece that holds the byte before it.
void cutAtLimit(ModelRepair* m, size_t limit) {
  const size_t failing = limit / repair::kPieceBytes;
  if (m->output.size() > limit) m->output.resize(limit);
  m->messages.clear();
  for (const auto& line : m->lines) {
    const size_t piece = line.first == 0 ? 0 : (line.first - 1) / repair::kPieceBytes;
    if (piece <= failing) m->messages += line.second;
  }
}

// ---- the shapes and the runs --------------------------------------------------------------

std::string describe(const PassShape& s) {
  return "readers " + std::to_string(s.readers) + " block " + std::to_string(s.blockBytes) +
         (s.threadedSink ? " threaded sink" : "") + (s.spin ? " spin" : "");
}

// Tiny blocks each read a lookahead of 4 KiB, and with reader threads each block is a hand-over
// between threads: a shape runs on an input of at most this many of its blocks.
bool fits(const PassShape& s, size_t inputBytes) {
  return inputBytes <= (s.readers == 0 ? 1500 : 300) * s.blockBytes;
}

// The shapes an input of `bytes` runs in: every shape without reader threads, and of those with
// them `threaded` in turn (`turn` counts the inputs), each among the shapes whose blocks are
// few enough; all of `blockBytes` where given.
std::vector<PassShape> shapesFor(size_t bytes, uint32_t turn, int threaded = 1, size_t blockBytes = 0) {
  std::vector<PassShape> out;
  std::vector<PassShape> withThreads;
  for (const PassShape& s : zruns::everyShape()) {
    if ((blockBytes != 0 && s.blockBytes != blockBytes) || !fits(s, bytes)) continue;
    (s.readers == 0 ? out : withThreads).push_back(s);
  }
  for (int i = 0; i < threaded && !withThreads.empty(); ++i)
    out.push_back(withThreads[(turn + static_cast<uint32_t>(i) * 5) % withThreads.size()]);
  return out;
}

// The reference shape: one block of 1 MiB read inline, the sink in the walking thread.
PassShape referenceShape() { return zruns::everyShape().front(); }

bool sameRecord(const ac3FrameInfo& a, const ac3FrameInfo& b) {
  return a.fscod == b.fscod && a.frmsizecod == b.frmsizecod && a.crc1 == b.crc1 && a.crc2 == b.crc2 &&
         a.crc1Calc == b.crc1Calc && a.crc2Calc == b.crc2Calc && a.filePos == b.filePos &&
         a.frameSize == b.frameSize && a.auxFlag == b.auxFlag && a.sizeByte == b.sizeByte;
}

bool sameHeader(const ac3FrameInfo& a, const ac3FrameInfo& b) {
  return a.fscod == b.fscod && a.frmsizecod == b.frmsizecod && a.crc1 == b.crc1 && a.filePos == b.filePos &&
         a.frameSize == b.frameSize && a.sizeByte == b.sizeByte;
}

// The classic walk over the ring against the model: every frame, its record, bytes and
// verdict, and where the next search starts. `limitStep` > 0: the walk is asked for the sync
// words below a limit that grows by that much each time it runs dry, as the inspection asks.
void expectWalkAsModel(const Bytes& data, const std::vector<ModelFrame>& want, const PassShape& shape, bool swapped,
                       bool checked, int64_t limitStep, const std::string& where) {
  zruns::Walk w(data, shape, swapped, checked);
  ASSERT_NE(w.ring, nullptr) << where;
  Cursor* c = w.cursor.get();
  ClassicWalk walk{0, false};
  FoundFrame found;
  size_t i = 0;
  int64_t limit = limitStep > 0 ? limitStep : -1;
  for (;;) {
    if (!nextClassicFrame(c, &walk, limit, &found)) {
      if (walk.ended || limitStep <= 0) break;
      ASSERT_GE(walk.next, limit) << where << ": stopped before the limit";
      limit += limitStep;
      continue;
    }
    ASSERT_LT(i, want.size()) << where << ": a frame at " << found.at << " the model does not have";
    const ModelFrame& m = want[i++];
    const std::string at = where + " frame " + std::to_string(i) + " at " + std::to_string(m.at);
    ASSERT_EQ(found.at, m.at) << at;
    ASSERT_LT(found.at, limit < 0 ? INT64_MAX : limit) << at;
    ASSERT_EQ(found.sizes.words, m.sizes.words) << at;
    ASSERT_EQ(found.sizes.crc1Words, m.sizes.crc1Words) << at;
    ASSERT_EQ(walk.next, m.at + 2 * int64_t{m.sizes.words}) << at;
    const uint8_t* f = cursorFrame(c, found.at, found.sizes);
    ASSERT_TRUE(std::equal(m.bytes.begin(), m.bytes.end(), f)) << at;
    ASSERT_EQ(cursorIntact(c, f, found.at, found.sizes), m.intact) << at;
    ASSERT_TRUE(sameRecord(classicRecord(f, found), m.record)) << at;
  }
  EXPECT_EQ(i, want.size()) << where;
  EXPECT_TRUE(walk.ended) << where;
  EXPECT_FALSE(c->readError) << where;
}

// What the models say of an input in stored order: its frames, their peak, the inspection.
struct Models {
  std::vector<ModelFrame> frames;
  bool anyPeak = false;
  ac3FrameInfo peak;
  ModelInspection inspection;
  explicit Models(const Bytes& data) : frames(modelFrames(data)), inspection(modelInspect(data)) {
    anyPeak = modelPeak(frames, &peak);
  }
};

// The inspection with the classic peak over the plan's first reading (stored order, no
// check-word lists) against the models.
void expectInspectionAsModel(const Bytes& data, const Models& models, const PassShape& shape, const std::string& where) {
  const ModelInspection& want = models.inspection;
  zruns::Walk w(data, shape, false, false);
  ASSERT_NE(w.ring, nullptr) << where;
  StreamWalk walk;
  PeakFrame peak;
  ASSERT_TRUE(inspectBlocks(w.cursor.get(), &walk, &peak, nullptr)) << where;
  EXPECT_EQ(walk.check.holdsEac3, want.holdsEac3) << where;
  if (want.holdsEac3 || walk.check.holdsEac3) return;  // the walk stops there: the peak is not all of it
  EXPECT_EQ(walk.check.order, want.order) << where;
  const ac3FrameInfo& wantPeak = models.peak;
  ASSERT_EQ(peak.any, models.anyPeak) << where;
  if (models.anyPeak) {
    EXPECT_TRUE(sameHeader(peak.frame, wantPeak)) << where << ": at " << peak.frame.filePos << " / " << wantPeak.filePos;
  }
}

// Everything a repair run shows, compared whole between two shapes.
void expectSameRun(const zruns::LibraryRun& want, const zruns::LibraryRun& got, const std::string& where) {
  EXPECT_EQ(got.plan.verdict, want.plan.verdict) << where;
  EXPECT_EQ(got.plan.error, want.plan.error) << where;
  EXPECT_EQ(got.plan.order, want.plan.order) << where;
  EXPECT_EQ(got.plan.end, want.plan.end) << where;
  EXPECT_TRUE(sameRecord(got.plan.peakFrame, want.plan.peakFrame)) << where;
  const RobustScan& a = got.plan.robustScan;
  const RobustScan& b = want.plan.robustScan;
  EXPECT_TRUE(sameRecord(a.peak, b.peak)) << where << ": robust peak at " << a.peak.filePos << " / " << b.peak.filePos;
  EXPECT_EQ(a.haveIntact, b.haveIntact) << where;
  EXPECT_EQ(0, std::memcmp(a.firstIntactHead, b.firstIntactHead, sizeof a.firstIntactHead)) << where;
  EXPECT_EQ(a.readError, b.readError) << where;
  EXPECT_EQ(a.unpairedBytes, b.unpairedBytes) << where;
  EXPECT_EQ(got.result.status, want.result.status) << where;
  EXPECT_EQ(got.result.error, want.result.error) << where;
  EXPECT_EQ(got.messages, want.messages) << where;
  EXPECT_TRUE(got.output == want.output) << where << ": " << got.output.size() << " / " << want.output.size()
                                         << " bytes";
}

// The classic run against the model's repair.
void expectRunAsModel(const ModelRepair& want, const zruns::LibraryRun& got, const std::string& where) {
  EXPECT_EQ(got.plan.verdict, want.verdict) << where;
  EXPECT_EQ(got.plan.holdsEac3, want.holdsEac3) << where;
  if (want.verdict != InputVerdict::Repairable || want.holdsEac3) return;
  EXPECT_EQ(got.plan.order, want.order) << where;
  EXPECT_EQ(got.plan.peakFrame.frameSize, want.anyPeak ? want.peak.frameSize : -1) << where;
  if (want.anyPeak) {
    EXPECT_TRUE(sameHeader(got.plan.peakFrame, want.peak)) << where;
  }
  EXPECT_EQ(got.messages, want.messages) << where;
  EXPECT_TRUE(got.output == want.output) << where << ": " << got.output.size() << " / " << want.output.size()
                                         << " bytes";
}

RepairOptions optionsFor(const PassShape& shape, bool robust) {
  RepairOptions o;
  o.robust = robust;
  o.shape = shape;
  return o;
}

// The repair with writes limited to `limit` bytes of output (0: none): a write across the
// limit is cut short and the next one fails, as on a device that fills up midway. The
// messages go to memory, which no limit touches.
zruns::LibraryRun limitedRepair(const Bytes& input, const RepairOptions& options, uint64_t limit) {
  if (limit == 0) return zruns::libraryRepair(input, options);
  ac3_crc_init();
  zruns::MemoryFile in(input);
  zruns::MemoryFile out;
  zruns::LibraryRun r;
  char* text = nullptr;
  size_t textSize = 0;
  FILE* messages = open_memstream(&text, &textSize);
  r.plan = planRepair(in.fd, options);
  if (r.plan.verdict == InputVerdict::Repairable) {
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    const sighandler_t handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit capped = saved;
    capped.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &capped);
    r.result = runRepair(in.fd, out.fd, r.plan, messages);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, handler);
  }
  std::fclose(messages);
  r.messages.assign(text, textSize);
  std::free(text);
  r.output = out.bytes();
  return r;
}

// The sweep: every walker on `data` in each shape of `shapes`, in stored order and swapped,
// against the models; both repairs of `data` and of it swapped in each shape against the
// reference shape's, the classic one also against the model's. With `limit`, only the
// repairs, their writes cut at that many bytes.
void sweep(const Bytes& data, const std::vector<PassShape>& shapes, const std::string& name, uint64_t limit = 0) {
  SCOPED_TRACE(name + " (" + std::to_string(data.size()) + " bytes)");
  struct Order {
    Bytes input;
    std::string name;
    zruns::LibraryRun classic;
    zruns::LibraryRun robust;
  };
  Order orders[2] = {{data, "", {}, {}}, {zfix::swab(data), " swapped", {}, {}}};
  const Models models[2] = {Models(orders[0].input), Models(orders[1].input)};
  // The swapped walk over the swapped input sees the input itself, an odd last byte left out.
  const std::vector<ModelFrame> swappedWalk = modelFrames(swappedView(orders[1].input));
  for (Order& o : orders) {
    ModelRepair want = modelRepair(o.input);
    // The classic output may fit under the limit where the robust one (with its lost frames
    // filled) does not: only one that does not fit fails.
    const bool classicFillsUp = limit != 0 && want.output.size() > limit;
    if (limit != 0) cutAtLimit(&want, static_cast<size_t>(limit));
    o.classic = limitedRepair(o.input, optionsFor(referenceShape(), false), limit);
    o.robust = limitedRepair(o.input, optionsFor(referenceShape(), true), limit);
    expectRunAsModel(want, o.classic, "reference" + o.name);
    if (limit != 0 && want.verdict == InputVerdict::Repairable && !want.holdsEac3) {
      EXPECT_EQ(o.classic.result.status, classicFillsUp ? RepairStatus::WriteError : RepairStatus::Completed);
      EXPECT_EQ(o.classic.result.error, classicFillsUp ? EFBIG : 0);
      EXPECT_EQ(o.robust.result.status, RepairStatus::WriteError);
      EXPECT_EQ(o.robust.result.error, EFBIG);
    }
  }
  for (const PassShape& shape : shapes) {
    const std::string where = describe(shape);
    if (limit == 0) {
      expectWalkAsModel(data, models[0].frames, shape, false, true, 0, where + ": walk");
      expectWalkAsModel(data, models[0].frames, shape, false, false, 1 + static_cast<int64_t>(data.size() % 4093),
                        where + ": walk without lists, below limits");
      expectWalkAsModel(orders[1].input, swappedWalk, shape, true, true, 0, where + ": walk in swapped order");
      for (int i = 0; i < 2; ++i)
        expectInspectionAsModel(orders[i].input, models[i], shape, where + orders[i].name + ": inspection");
    }
    for (const Order& o : orders) {
      expectSameRun(o.classic, limitedRepair(o.input, optionsFor(shape, false), limit), where + o.name + ": repair");
      expectSameRun(o.robust, limitedRepair(o.input, optionsFor(shape, true), limit),
                    where + o.name + ": --robust repair");
    }
  }
}

// ---- the inputs -----------------------------------------------------------------------------

// A stream made for the robust walk: frames of one rate and several codes, some damaged,
// some with their sync word lost, cut short or behind runs of garbage, and pieces of the
// random streams between them.
Bytes robustStream(std::mt19937& rng) {
  static const uint8_t codes[] = {0x10, 0x14, 0x1E, 0x25, 0x11, 0x00};
  const uint8_t rate = rng() % 4 == 0 ? 0x40 : 0x00;
  Bytes s = rng() % 4 == 0 ? zfix::randomStream(rng) : Bytes{};
  const int frames = static_cast<int>(rng() % 80);
  for (int i = 0; i < frames; ++i) {
    Bytes f = zfix::makeFrame(static_cast<uint8_t>(rate | codes[rng() % sizeof codes]), static_cast<uint32_t>(rng()));
    switch (rng() % 12) {
      case 0:
        f = zfix::damaged(f);
        break;
      case 1:
        f[0] = 0x0A;  // the sync word lost: restored from a run
        break;
      case 2:
        f.resize(2 + rng() % (f.size() - 2));  // cut short: the next frame begins inside it
        break;
      case 3:
        for (size_t n = rng() % 4000; n > 0; --n) s.push_back(static_cast<uint8_t>(rng() >> 8));
        break;
      case 4: {
        const Bytes r = zfix::randomStream(rng);
        s.insert(s.end(), r.begin(), r.end());
        break;
      }
      default:
        break;
    }
    s.insert(s.end(), f.begin(), f.end());
  }
  if (!s.empty() && rng() % 4 == 0) s.resize(rng() % s.size());
  return s;
}

// Random streams (frames intact and damaged, stray sync bytes, rejected headers, garbage, cut
// anywhere), some with a chain of E-AC-3 frames or E-AC-3 frames riding behind AC-3 frames;
// and streams made for the robust walk, whose frames, runs and the frames inside damaged ones
// fall across every block edge. Some cut short enough for the tiny blocks. Each kind in three
// runs of their own, each from a seed.
class RandomStreams : public ::testing::TestWithParam<std::tuple<bool, int>> {};

TEST_P(RandomStreams, AsTheByteAtATimeModelsInEveryShape) {
  ac3_crc_init();
  const bool robust = std::get<0>(GetParam());
  std::mt19937 rng((robust ? 31 : 23) + static_cast<uint32_t>(std::get<1>(GetParam())));
  for (uint32_t round = 0; round < 30; ++round) {
    Bytes data = robust ? robustStream(rng) : zfix::randomStream(rng);
    const size_t at = data.empty() ? 0 : rng() % data.size();
    if (!robust && round % 5 == 1) {  // a chain of two E-AC-3 frames (of six bytes at least: the header)
      const Bytes e = zfix::eac3Frame(2 + rng() % 400, static_cast<uint8_t>(10 + rng() % 8));
      for (int k = 0; k < 2; ++k) data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), e.begin(), e.end());
    }
    if (!robust && round % 5 == 3) {  // E-AC-3 dependent frames behind AC-3 frames
      Bytes d;
      for (int k = 0; k < 3; ++k) {
        const Bytes f = zfix::makeFrame(0x10, static_cast<uint32_t>(rng()));
        const Bytes e = zfix::eac3Frame(2 + rng() % 300, static_cast<uint8_t>(11 + rng() % 6));
        d.insert(d.end(), f.begin(), f.end());
        if (k < 2) d.insert(d.end(), e.begin(), e.end());
      }
      data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), d.begin(), d.end());
    }
    if (round % 3 == 0) data.resize(std::min<size_t>(data.size(), rng() % 8000));
    if (round % 4 == 2) data.resize(std::min<size_t>(data.size(), rng() % 600));
    sweep(data, shapesFor(data.size(), round), "round " + std::to_string(round));
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomStreams, ::testing::Combine(::testing::Bool(), ::testing::Range(0, 3)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, int>>& info) {
                           return std::string(std::get<0>(info.param) ? "robust" : "streams") + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

// What starts right in front of a block edge and reaches across it, for the block sizes of
// the shapes: frames ending on it, beginning on it and crossing it, the longest frame, a
// damaged frame, a sync word whose second byte or byte 4 lies behind it, 0x0B 0x0B 0x77 over
// it, E-AC-3 chains and dependent frames near it. Each piece begins `back` bytes before an
// edge of its own, with 0x5C bytes (no 0x0B) in between. One run for each block size.
class BlockEdges : public ::testing::TestWithParam<size_t> {};

TEST_P(BlockEdges, FramesSyncWordsAndEac3OnEitherSideAsTheModels) {
  ac3_crc_init();
  const size_t blockBytes = GetParam();
  const Bytes frame = zfix::makeFrame(0x14, 7);  // 768 bytes
  const Bytes longest = zfix::makeFrame(0xA4, 8);  // 3840 bytes
  const Bytes intactTail = zfix::makeFrame(0x10, 9);
  const Bytes eac3 = zfix::eac3Frame(300, 16);
  const struct {
    const char* name;
    Bytes piece;
    std::vector<size_t> backs;
  } kPieces[] = {
      {"frame", frame, {0, 1, 2, 3, 4, 5, 6, 767, 768, 769}},
      {"damaged frame", zfix::damaged(frame), {0, 1, 5, 767, 768}},
      {"longest frame", longest, {1, 2, 3839, 3840}},
      {"lone sync word", {0x0B, 0x77, 0x00, 0x00, 0xFF}, {1, 2, 4}},
      {"double sync byte", zfix::concat({{0x0B, 0x0B, 0x77}, frame}), {1, 2, 3}},
      {"E-AC-3 chain", zfix::concat({eac3, eac3, intactTail}), {0, 1, 2, 5, 6, 601, 602, 603, 1203}},
      {"E-AC-3 behind AC-3", zfix::concat({frame, eac3, frame, eac3, frame}), {1, 768, 769, 1370, 1371}},
  };
  uint32_t turn = 0;
  for (const auto& p : kPieces) {
    for (const size_t back : p.backs) {
      // An intact frame first (the byte order is found), then the piece on its edge.
      const size_t edge = blockBytes * (1 + (back + intactTail.size()) / blockBytes);
      Bytes data = intactTail;
      data.resize(edge - back, 0x5C);
      data.insert(data.end(), p.piece.begin(), p.piece.end());
      data.insert(data.end(), intactTail.begin(), intactTail.end());
      sweep(data, shapesFor(data.size(), turn++, 1, blockBytes),
            std::string(p.name) + " " + std::to_string(back) + " before the edge at " + std::to_string(edge));
      if (HasFatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlockEdges, ::testing::Values(size_t{1} << 20, size_t{4113}, size_t{700}),
                         [](const ::testing::TestParamInfo<size_t>& info) { return std::to_string(info.param); });

// A read that fails ends every pass with its errno, in every shape, with nothing written.
TEST(EveryShape, AnInputThatCannotBeReadIsAReadError) {
  ac3_crc_init();
  testutil::TempDir dir;
  const int fd = open(dir.path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  zruns::MemoryFile good(zfix::concat({zfix::makeFrame(0x10, 1), zfix::makeFrame(0x14, 2)}));
  for (const PassShape& shape : zruns::everyShape()) {
    for (const bool robust : {false, true}) {
      const std::string where = describe(shape) + (robust ? " --robust" : "");
      const RepairPlan plan = planRepair(fd, optionsFor(shape, robust));
      EXPECT_EQ(plan.verdict, InputVerdict::ReadError) << where;
      EXPECT_EQ(plan.error, EISDIR) << where;
      // The repair of a plan made on a good input, reading the directory.
      const RepairPlan goodPlan = planRepair(good.fd, optionsFor(shape, robust));
      ASSERT_EQ(goodPlan.verdict, InputVerdict::Repairable) << where;
      zruns::MemoryFile out;
      char* text = nullptr;
      size_t textSize = 0;
      FILE* messages = open_memstream(&text, &textSize);
      const RepairResult result = runRepair(fd, out.fd, goodPlan, messages);
      std::fclose(messages);
      EXPECT_EQ(result.status, RepairStatus::ReadError) << where;
      EXPECT_EQ(result.error, EISDIR) << where;
      EXPECT_EQ(std::string(text, textSize), "") << where;
      std::free(text);
      EXPECT_TRUE(out.bytes().empty()) << where;
    }
    // The walkers themselves.
    repair::RingShape rs;
    rs.readers = shape.readers;
    rs.slots = shape.readers + 4;
    rs.blockBytes = shape.blockBytes;
    rs.lookahead = kBlockLookahead;
    repair::RingInput input;
    input.fd = fd;
    repair::Ring* ring = repair::ringOpen(rs, input, checkBlockFrames, nullptr, sizeof(CheckedFrames));
    ASSERT_NE(ring, nullptr);
    std::unique_ptr<Cursor> c(new Cursor);
    cursorStart(c.get(), ring, input, true);
    ClassicWalk walk{0, false};
    FoundFrame found;
    EXPECT_FALSE(nextClassicFrame(c.get(), &walk, -1, &found)) << describe(shape);
    EXPECT_TRUE(c->readError) << describe(shape);
    EXPECT_EQ(c->error, EISDIR) << describe(shape);
    repair::ringClose(ring);
  }
  close(fd);
}

// The shapes for inputs of megabytes: inline in blocks of every size but the tiniest; with
// threads in blocks of 1 MiB, and of 64 KiB with eight readers and the sink in a thread.
std::vector<PassShape> shapesForLongStreams() {
  std::vector<PassShape> shapes;
  for (const PassShape& s : zruns::everyShape())
    if ((s.readers == 0 && s.blockBytes > 2) || s.blockBytes == size_t{1} << 20) shapes.push_back(s);
  shapes.push_back(PassShape{8, size_t{1} << 16, true, false});
  return shapes;
}

// For --robust: 3 MiB of frames, a few damaged or with a damaged sync word, with a run of
// 1300 KiB outside frames in front of frame 2000.
Bytes streamWithARunLongerThanABlock(std::mt19937& rng) {
  Bytes s;
  for (uint32_t i = 0; s.size() < (size_t{3} << 20); ++i) {
    Bytes f = zfix::makeFrame(i % 2 ? 0x14 : 0x10, i);
    const uint32_t x = rng() % 1000;
    if (x < 5) f = zfix::damaged(f);
    if (x == 7) f[1] = 0x76;
    if (i == 2000) s.insert(s.end(), size_t{1300} << 10, 0x5C);
    s.insert(s.end(), f.begin(), f.end());
  }
  return s;
}

// 1 MiB of the shortest frames, every one damaged: a line for each.
Bytes shortestFramesAllDamaged() {
  Bytes s;
  for (uint32_t i = 0; s.size() < (size_t{1} << 20); ++i) {
    const Bytes f = zfix::damaged(zfix::makeFrame(0x00, i));
    s.insert(s.end(), f.begin(), f.end());
  }
  return s;
}

// Streams of many blocks: frames grown and replaced in every block with garbage between
// them and the peak far in; a stream of the shortest frames, every one grown; for --robust a
// run of bytes outside frames longer than a block (looked at again from before the blocks
// still held), and a stream of the shortest frames all damaged.
TEST(EveryShape, LongStreamsAsTheModels) {
  ac3_crc_init();
  std::mt19937 rng(22);
  const std::vector<PassShape> shapes = shapesForLongStreams();

  const Bytes shortest = zfix::makeFrame(0x00, 1), small = zfix::makeFrame(0x10, 2), large = zfix::makeFrame(0x14, 3);
  const Bytes peak = zfix::makeFrame(0x16, 5);
  Bytes mixed;
  bool peakIn = false;
  while (mixed.size() < (size_t{3} << 20) + 1000) {
    const uint32_t x = rng() % 1000;
    const Bytes& f = (x & 1) ? small : large;
    const Bytes d = x < 3 ? zfix::damaged(f) : f;
    mixed.insert(mixed.end(), d.begin(), d.end());
    if (x == 7) mixed.insert(mixed.end(), {0x0B, 0x77, 0x00, 0x00, 0xFF, 0x0B, 0x42});
    if (!peakIn && mixed.size() > (size_t{5} << 19)) {
      mixed.insert(mixed.end(), peak.begin(), peak.end());
      peakIn = true;
    }
  }
  ac3FrameInfo mixedPeak;
  ASSERT_TRUE(modelPeak(modelFrames(mixed), &mixedPeak));
  ASSERT_EQ(mixedPeak.frmsizecod, 0x16);
  ASSERT_GT(mixedPeak.filePos, int64_t{5} << 19) << "the peak lies in the third block";
  Bytes grown;
  while (grown.size() < (size_t{2} << 20)) grown.insert(grown.end(), shortest.begin(), shortest.end());
  grown.insert(grown.end(), large.begin(), large.end());
  const Bytes withRun = streamWithARunLongerThanABlock(rng);
  const Bytes allDamaged = shortestFramesAllDamaged();
  const std::pair<const char*, const Bytes*> inputs[] = {
      {"mixed", &mixed}, {"grown", &grown}, {"run longer than a block", &withRun}, {"all damaged", &allDamaged}};
  for (const auto& input : inputs) {
    sweep(*input.second, shapes, input.first);
    if (HasFatalFailure()) return;
  }
}

// An output that fills up in the first write or deep in the file: the same lines before the
// failed write and the same bytes in every shape, as the model's pieces say. In the first
// stream every frame prints a line, so a write one frame early or late shows; in the second
// every frame is 512 bytes, one begins right behind each 256 KiB of output, and those print
// a line. For --robust also the streams of its own, a run longer than a block and the
// shortest frames all damaged.
TEST(EveryShape, OutputsThatFillUpKeepTheLinesOfTheBytesWritten) {
  ac3_crc_init();
  const std::vector<PassShape> shapes = shapesForLongStreams();
  for (const uint8_t firstCode : {uint8_t{0x14}, uint8_t{0x10}}) {
    Bytes data = zfix::makeFrame(firstCode, 0);
    for (uint32_t i = 1; data.size() < (size_t{3} << 20); ++i) {
      const Bytes f = i % 4 == 0 ? zfix::damaged(zfix::makeFrame(0x10, i)) : zfix::makeFrame(0x10, i);
      data.insert(data.end(), f.begin(), f.end());
    }
    for (const uint64_t limit : {uint64_t{1000}, (uint64_t{5} << 19) + 77}) {
      sweep(data, shapes, "first code " + std::to_string(firstCode) + ", output full at " + std::to_string(limit),
            limit);
      if (HasFatalFailure()) return;
    }
  }
  std::mt19937 rng(32);
  sweep(streamWithARunLongerThanABlock(rng), shapes, "run longer than a block, output full", (uint64_t{9} << 18) + 77);
  sweep(shortestFramesAllDamaged(), shapes, "shortest frames all damaged, output full", 1000);
}

// --robust: bytes behind the last frame that the search reaches through the lookahead of an
// earlier block, so that the last block is never taken, are counted all the same.
TEST(EveryShape, BytesBehindTheLastFrameAreCountedWhereverTheSearchEnds) {
  ac3_crc_init();
  const Bytes frame = zfix::makeFrame(0x14, 1);
  const struct {
    Bytes data;
    int dropped;
  } kCases[] = {{Bytes(771, 0x5C), 771}, {zfix::concat({frame, Bytes(700, 0x5C)}), 700}};
  for (const auto& c : kCases) {
    const std::string want = "bytes outside frames dropped: " + std::to_string(c.dropped) + "\n";
    for (const PassShape& shape : zruns::everyShape()) {
      const zruns::LibraryRun r = zruns::libraryRepair(c.data, optionsFor(shape, true));
      ASSERT_GE(r.messages.size(), want.size()) << describe(shape);
      EXPECT_EQ(r.messages.substr(r.messages.size() - want.size()), want) << describe(shape);
    }
  }
}

// Nothing in the library is static: two repairs in two threads at once, of different inputs
// in different modes and orders, give what each gives alone.
TEST(Repairs, TwoRunAtOnceAsEachAlone) {
  ac3_crc_init();
  std::mt19937 rng(41);
  Bytes a;
  Bytes b;
  while (a.size() < (size_t{3} << 20)) {
    const Bytes r = zfix::randomStream(rng);
    a.insert(a.end(), r.begin(), r.end());
  }
  for (uint32_t i = 0; b.size() < (size_t{2} << 20); ++i) {
    // Byte 5 bsid 8, as in AC-3: no frame reads as E-AC-3 riding behind the one before.
    Bytes f = zfix::makeFrame(i % 3 ? 0x10 : 0x14, i);
    f[5] = 0x40;
    zfix::setCheckWords(f);
    if (i % 5 == 0) f = zfix::damaged(f);
    b.insert(b.end(), f.begin(), f.end());
  }
  const Bytes swappedB = zfix::swab(b);
  struct Job {
    const Bytes* input;
    RepairOptions options;
  };
  PassShape threaded;
  threaded.readers = 3;
  threaded.blockBytes = 8192;
  threaded.threadedSink = true;
  const Job jobs[][2] = {
      {{&a, optionsFor(referenceShape(), false)}, {&swappedB, optionsFor(referenceShape(), false)}},
      {{&a, optionsFor(threaded, true)}, {&swappedB, optionsFor(threaded, false)}},
      {{&swappedB, optionsFor(threaded, true)}, {&a, optionsFor(referenceShape(), false)}},
      {{&b, optionsFor(threaded, false)}, {&swappedB, optionsFor(threaded, true)}},
  };
  for (const auto& pair : jobs) {
    const zruns::LibraryRun alone0 = zruns::libraryRepair(*pair[0].input, pair[0].options);
    const zruns::LibraryRun alone1 = zruns::libraryRepair(*pair[1].input, pair[1].options);
    ASSERT_EQ(alone0.plan.verdict, InputVerdict::Repairable);
    ASSERT_EQ(alone1.plan.verdict, InputVerdict::Repairable);
    for (int repeat = 0; repeat < 3; ++repeat) {
      zruns::LibraryRun together0;
      zruns::LibraryRun together1;
      std::thread other([&] { together1 = zruns::libraryRepair(*pair[1].input, pair[1].options); });
      together0 = zruns::libraryRepair(*pair[0].input, pair[0].options);
      other.join();
      expectSameRun(alone0, together0, "first of two, repeat " + std::to_string(repeat));
      expectSameRun(alone1, together1, "second of two, repeat " + std::to_string(repeat));
    }
  }
}

}  // namespace
