#include "ts/repair.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "cursor.hpp"
#include "detect.hpp"
#include "frame.hpp"
#include "ring.hpp"
#include "silence_syntax.hpp"
#include "sink.hpp"
#include "ts/ac3_format.hpp"
#include "ts/mp2_format.hpp"
#include "ts/track_plan.hpp"
#include "ts/loss.hpp"
#include "ts/payload.hpp"
#include "ts/survey.hpp"

namespace zaltrin::ts {

namespace {

void releaseToSink(void* sink, uint64_t end) { repair::sinkRelease(static_cast<repair::Sink*>(sink), end); }

}  // namespace

PacketLayout transportStreamLayout(int fd, const PassShape& shape) {
  PassShape small = shape;
  small.readers = 0;
  small.blockBytes = kPayloadBlockBytes;
  PassInput head;
  if (!head.open(fd, -1, false, false, small)) return PacketLayout{};
  int32_t avail = 0;
  const uint8_t* p = cursorView(head.cursor.get(), 0, static_cast<int32_t>(kTransportScanBytes), &avail);
  return packetLayoutOf(p, static_cast<size_t>(avail));
}

namespace {

// The format record of the tracks of `format` the repair walks; null for E-AC-3, left alone.
const FrameFormat* formatOf(AudioFormat format) {
  switch (format) {
    case AudioFormat::Ac3: return &kAc3Format;
    case AudioFormat::Mp2: return &kMp2Format;
    case AudioFormat::Eac3: return nullptr;
  }
  return nullptr;
}

// Bytes of the file's start that are read for the tracks the first walk takes.
constexpr int64_t kHeadBytes = int64_t{16} << 20;

// The program tables of the file's first packets: up to the PAT and every PMT it names, at most
// kHeadBytes. False at a read error; a unit without its sync byte is passed over (the survey
// tells a damaged packet from a lost alignment).
bool readHead(Cursor* c, const PacketLayout& layout, ProgramTables* tables) {
  for (int64_t unit = 0; unit < kHeadBytes; unit += layout.pitch) {
    int32_t avail = 0;
    const uint8_t* p = cursorView(c, unit, layout.pitch, &avail);
    if (c->readError) return false;
    const uint8_t* packet = p + layout.syncAt;
    if (avail < layout.pitch) return true;
    if (packet[0] != kSyncByte) continue;
    const uint16_t pid = pidOfPacket(packet);
    if (mayCarryProgramTable(*tables, pid)) takeProgramPacket(tables, readPacketHeader(packet), packet);
    if (programTablesComplete(*tables)) return true;
  }
  return true;
}

// Every track's list `field` as one ascending list for the copy, each track's let go as it is
// taken (the first moved), so that the plan never holds them twice.
template <typename T, typename Less>
std::vector<T> gathered(std::vector<TrackPlan>* tracks, std::vector<T> TrackPlan::*field, Less less) {
  std::vector<T> all;
  for (TrackPlan& t : *tracks) {
    if (all.empty()) {
      all = std::move(t.*field);
    } else {
      all.insert(all.end(), (t.*field).begin(), (t.*field).end());
    }
    std::vector<T>().swap(t.*field);
  }
  std::sort(all.begin(), all.end(), less);
  return all;
}

}  // namespace

TsPlan planTransportStream(int fd, PacketLayout layout, const PassShape& shape, FILE* messages,
                           const std::vector<uint16_t>& pids, Concealment conceal, repair::Progress* progress,
                           bool events) {
  TsPlan plan;
  plan.layout = layout;
  const auto failed = [&plan](TsVerdict verdict, int error) {
    plan.verdict = verdict;
    plan.error = error;
    return plan;
  };
  if (layout.pitch == 204) return failed(TsVerdict::ParityPackets, 0);
  struct stat st {};
  if (fstat(fd, &st) != 0) return failed(TsVerdict::ReadError, errno);
  plan.snapshot = snapshotOf(st);
  plan.end = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<int64_t>(st.st_size) : -1;
  const auto asked = [&pids](uint16_t pid) { return pids.empty() || std::find(pids.begin(), pids.end(), pid) != pids.end(); };
  auto head = std::make_unique<ProgramTables>();
  auto tables = std::make_unique<ProgramTables>();
  std::unique_ptr<LossSurvey, void (*)(LossSurvey*)> losses(lossSurveyOpen(), lossSurveyClose);
  if (head == nullptr || tables == nullptr || losses == nullptr) return failed(TsVerdict::ReadError, ENOMEM);
  Survey survey;
  survey.tables = tables.get();
  survey.losses = losses.get();
  {
    PassInput first;
    if (!first.open(fd, plan.end, false, false, shape)) return failed(TsVerdict::ReadError, ENOMEM);
    if (!readHead(first.cursor.get(), layout, head.get())) return failed(TsVerdict::ReadError, first.cursor->error);
  }
  // The tracks the file's first packets name are walked in one pass, a frame each in turn,
  // with the survey riding along; their lines wait until the survey has found the whole file
  // repairable. Tracks named only later, and one that ran too far ahead of the others, get a
  // pass of their own.
  std::vector<TrackPlan> walked;
  std::vector<std::string> walkedLines;
  for (int i = 0; i < head->trackCount; ++i)
    if (formatOf(head->tracks[i].format) != nullptr && asked(head->tracks[i].pid) && walked.size() < kNoSource) {
      walked.emplace_back();
      walked.back().track = head->tracks[i];
      walked.back().format = formatOf(head->tracks[i].format);
    }
  std::vector<bool> walkedWhole(walked.size(), false);
  const auto walkTracks = [&](std::vector<TrackPlan*> tracks, Survey* riding, std::vector<std::string>* lines,
                              std::vector<bool>* whole) -> bool {
    PassInput file;
    if (!file.openWithWork(fd, plan.end, shape, noteBlockUnits, &layout, blockUnitsBytes))
      return plan.error = ENOMEM, false;
    PayloadFront front;
    // An input of unknown length (a device, a file that reports no size) up to where reads end.
    startPayloadFront(&front, file.cursor.get(), layout, plan.end >= 0 ? plan.end : INT64_MAX, riding, true);
    std::vector<std::unique_ptr<PayloadSource>> sources;
    std::vector<std::unique_ptr<TrackWalk>> walks;
    std::vector<char*> texts(tracks.size(), nullptr);
    std::vector<size_t> lengths(tracks.size(), 0);
    std::vector<FILE*> streams(tracks.size(), nullptr);
    bool ok = true;
    for (size_t i = 0; i < tracks.size() && ok; ++i) {
      sources.emplace_back(new (std::nothrow) PayloadSource);
      walks.emplace_back(new (std::nothrow) TrackWalk);
      // Lines are held until the survey has found the whole file repairable; none where none
      // are asked for.
      streams[i] = messages != nullptr ? open_memstream(&texts[i], &lengths[i]) : nullptr;
      ok = sources[i] != nullptr && walks[i] != nullptr && (streams[i] != nullptr || messages == nullptr);
      if (ok) {
        startPayloadSource(sources[i].get(), &front, tracks[i]->track.pid);
        ok = startTrackWalk(walks[i].get(), sources[i].get(), tracks[i], streams[i], losses.get(), conceal, events);
      }
    }
    if (!ok) plan.error = ENOMEM;
    // The progress line follows the first pass, whose front the survey rides on.
    repair::Progress* drawn = riding != nullptr ? progress : nullptr;
    for (bool stepped = ok; stepped;) {
      stepped = false;
      for (auto& w : walks) stepped = stepTrackWalk(w.get()) || stepped;
      repair::progressAt(drawn, front.surveyedUnit);
    }
    for (size_t i = 0; i < walks.size() && ok; ++i) {
      int error = 0;
      const bool finished = finishTrackWalk(walks[i].get(), &error);
      (*whole)[i] = finished;
      if (!finished && !sources[i]->left) {
        plan.error = error;
        ok = false;
      }
    }
    // The survey sees the units behind the tracks' last packets too.
    while (ok && advancePayloadFront(&front)) {
    }
    // The copy takes the tracks' packets up from their checkpoints.
    for (size_t i = 0; i < tracks.size() && ok; ++i)
      if ((*whole)[i]) {
        tracks[i]->checkpoints = std::move(sources[i]->checkpoints);
        tracks[i]->counterFixes = std::move(sources[i]->counterFixes);
        tracks[i]->copies = std::move(sources[i]->copies);
        tracks[i]->foreignUnits = std::move(sources[i]->foreignUnits);
      }
    if (ok && file.cursor->readError) {
      plan.error = file.cursor->error;
      ok = false;
    }
    if (ok && riding != nullptr) {
      int32_t avail = 0;
      cursorView(file.cursor.get(), front.surveyedUnit, layout.pitch, &avail);
      plan.end = front.surveyedUnit + avail;
    }
    walks.clear();  // their rings read through the sources
    for (size_t i = 0; i < streams.size(); ++i) {
      if (streams[i] != nullptr) std::fclose(streams[i]);
      (*lines)[i].assign(texts[i] != nullptr ? texts[i] : "", lengths[i]);
      std::free(texts[i]);
    }
    return ok;
  };
  if (!walked.empty()) {
    std::vector<TrackPlan*> tracks;
    for (TrackPlan& t : walked) tracks.push_back(&t);
    walkedLines.resize(walked.size());
    if (!walkTracks(tracks, &survey, &walkedLines, &walkedWhole)) return failed(TsVerdict::ReadError, plan.error);
  } else {
    // No track in the first packets: the survey alone, over the whole file (up to where reads
    // end where its length is not known).
    PassInput alone;
    if (!alone.openWithWork(fd, plan.end, shape, noteBlockUnits, &layout, blockUnitsBytes))
      return failed(TsVerdict::ReadError, ENOMEM);
    Cursor* c = alone.cursor.get();
    PayloadFront front;
    startPayloadFront(&front, c, layout, plan.end >= 0 ? plan.end : INT64_MAX, &survey, true);
    while (advancePayloadFront(&front)) repair::progressAt(progress, front.surveyedUnit);
    if (c->readError && survey.misalignedAt < 0) return failed(TsVerdict::ReadError, c->error);
    int32_t avail = 0;
    cursorView(c, front.surveyedUnit, layout.pitch, &avail);
    plan.end = front.surveyedUnit + avail;
  }
  if (survey.misalignedAt >= 0) {
    plan.misalignedAt = survey.misalignedAt;
    return failed(TsVerdict::NotAligned, 0);
  }
  plan.mendedSync = std::move(survey.mended);
  for (const MendedSync& m : plan.mendedSync)
    if (messages != nullptr)
      std::fprintf(messages,
                   "the packet at byte %" PRId64
                   " has 0x%02X for its sync byte between packets in their places: taken as damaged "
                   "(transport_error_indicator set), its sync byte written\n",
                   m.unit + layout.syncAt, m.found);
  for (const uint16_t pid : pids) {
    const Track* t = trackOn(*tables, pid);
    if ((t == nullptr || formatOf(t->format) == nullptr) && messages != nullptr)
      std::fprintf(messages, "PID 0x%04X carries no AC-3 or MP2 track: --pid %u repairs nothing\n", pid, pid);
  }
  // A weak signal can spoil every copy of a table alike; copies that agree were taken all the same.
  if (tables->agreedSections > 0 && messages != nullptr)
    std::fprintf(messages,
                 "Program tables: %u section(s) taken with a failing CRC_32, as copies of each agree byte for byte\n",
                 tables->agreedSections);
  std::vector<std::string> lines;
  std::vector<bool> done;  // walked in the first pass
  for (int i = 0; i < tables->trackCount; ++i) {
    const Track& t = tables->tracks[i];
    if (!asked(t.pid)) continue;
    if (t.format == AudioFormat::Eac3) {
      if (messages != nullptr)
        std::fprintf(messages, "PID 0x%04X carries E-AC-3, which zaltrin does not repair: left as it is\n", t.pid);
      continue;
    }
    size_t k = 0;
    while (k < walked.size() && walked[k].track.pid != t.pid) ++k;
    if (k < walked.size() && walkedWhole[k]) {
      plan.tracks.push_back(std::move(walked[k]));
      lines.push_back(walkedLines[k]);
      done.push_back(true);
      continue;
    }
    TrackPlan track;
    track.track = t;
    track.format = formatOf(t.format);
    plan.tracks.push_back(std::move(track));
    lines.emplace_back();
    done.push_back(false);
  }
  if (plan.tracks.empty()) return failed(TsVerdict::NoAc3Track, 0);
  // The tracks the first packets did not name are walked together in a second pass; one that
  // ran too far ahead of the others there gets a pass of its own.
  std::vector<TrackPlan*> late;
  std::vector<size_t> lateAt;
  for (size_t i = 0; i < plan.tracks.size(); ++i)
    if (!done[i]) {
      late.push_back(&plan.tracks[i]);
      lateAt.push_back(i);
    }
  if (!late.empty()) {
    std::vector<std::string> own(late.size());
    std::vector<bool> whole(late.size(), false);
    if (!walkTracks(late, nullptr, &own, &whole)) return failed(TsVerdict::ReadError, plan.error);
    for (size_t k = 0; k < late.size(); ++k) {
      if (!whole[k]) {
        const Track t = late[k]->track;
        const FrameFormat* format = late[k]->format;
        *late[k] = TrackPlan{};
        late[k]->track = t;
        late[k]->format = format;
        std::vector<std::string> alone(1);
        std::vector<bool> aloneWhole(1, false);
        if (!walkTracks({late[k]}, nullptr, &alone, &aloneWhole) || !aloneWhole[0])
          return failed(TsVerdict::ReadError, plan.error);
        own[k] = std::move(alone[0]);
      }
      lines[lateAt[k]] = std::move(own[k]);
    }
  }
  // A track of MPEG audio in which the MP2 walk found no frame is Layer I or III, or at the
  // lower sampling frequencies of ISO/IEC 13818-3: it is left as it came, as E-AC-3 is.
  for (size_t i = plan.tracks.size(); i-- > 0;) {
    const TrackPlan& t = plan.tracks[i];
    if (t.format != &kMp2Format || t.counts.intact + t.counts.restored > 0 || !t.edits.empty() || !t.insertions.empty())
      continue;
    if (messages != nullptr)
      std::fprintf(messages,
                   "PID 0x%04X carries MPEG audio that is not MPEG-1 Layer II at 32, 44.1 or 48 kHz, which zaltrin "
                   "does not repair: left as it is\n",
                   t.track.pid);
    plan.tracks.erase(plan.tracks.begin() + static_cast<std::ptrdiff_t>(i));
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (plan.tracks.empty()) return failed(TsVerdict::NoAc3Track, 0);
  for (size_t i = 0; i < plan.tracks.size(); ++i)
    if (messages != nullptr) std::fputs(lines[i].c_str(), messages);
  plan.clearErrorAt = gathered(&plan.tracks, &TrackPlan::clearErrorAt, std::less<int64_t>());
  plan.headerFixes = gathered(&plan.tracks, &TrackPlan::headerFixes,
                              [](const HeaderFix& a, const HeaderFix& b) { return a.unit < b.unit; });
  plan.counterFixes = gathered(&plan.tracks, &TrackPlan::counterFixes,
                               [](const CounterFix& a, const CounterFix& b) { return a.unit < b.unit; });
  // The copy reads the stretches around each track's duplicates from the track's own list too.
  for (const TrackPlan& track : plan.tracks) plan.copies.insert(plan.copies.end(), track.copies.begin(), track.copies.end());
  std::sort(plan.copies.begin(), plan.copies.end(), [](const DuplicateCopy& a, const DuplicateCopy& b) { return a.unit < b.unit; });
  return plan;
}

namespace {

// A track's payload counted again in the copy, packet by packet, as the plan counted it, with
// the bytes of its insertions: at the offsets of the payload as it goes out.
struct TrackCopy {
  const TrackPlan* plan = nullptr;
  // The copy looks into the track's packets only once it has taken them up at a checkpoint
  // inside the stretch it reads; until then they go out as they are.
  bool synced = false;
  size_t checkpoint = 0;      // the next checkpoint that may take it up
  int64_t insertedBytes = 0;  // payload bytes of the insertions out so far
  PesState pes;
  int64_t payloadAt = 0;
  size_t edit = 0;
  size_t builtFor = SIZE_MAX;  // the edit whose silence frame is in `silence`
  uint8_t silence[kMostFrameBytes];
  // The intact frames that repeats stand in for, taken as they pass: the one the next repeat
  // takes, and the one behind it, which may begin in the packet where the repeats end.
  struct Source {
    int64_t at = -1;
    uint8_t bytes[kMostFrameBytes];
  };
  Source sources[2];
  size_t source = 0;  // the next edit whose source may still pass
  size_t insertion = 0;   // the next insertion
  uint16_t emitted = 0;   // its packets out so far
};

// Keeps the bytes of the sources of repeats that lie in the payload [from, to) as it goes out,
// whose bytes, not edited, are at `bytes`.
void takeSources(TrackCopy* t, int64_t from, int64_t to, const uint8_t* bytes) {
  const std::vector<PayloadEdit>& edits = t->plan->edits;
  for (; t->source < edits.size(); ++t->source) {
    const PayloadEdit& e = edits[t->source];
    if (e.kind != PayloadEdit::Kind::Repeat || e.sourceAt + e.bytes <= from) continue;
    if (e.sourceAt >= to) break;
    TrackCopy::Source* s = t->sources[0].at == e.sourceAt   ? &t->sources[0]
                           : t->sources[1].at == e.sourceAt ? &t->sources[1]
                           : t->sources[0].at < t->sources[1].at ? &t->sources[0]
                                                                 : &t->sources[1];
    s->at = e.sourceAt;
    const int64_t lo = std::max(e.sourceAt, from);
    const int64_t hi = std::min(e.sourceAt + e.bytes, to);
    std::memcpy(s->bytes + (lo - e.sourceAt), bytes + (lo - from), static_cast<size_t>(hi - lo));
    if (e.sourceAt + e.bytes > to) break;  // goes on in the next packet
  }
}

// The edits' bytes over the payload [from, to) as it goes out, into dest[0, to - from); the
// bytes no edit covers are left. True when any byte was written.
bool writeEdits(TrackCopy* t, int64_t from, int64_t to, uint8_t* dest) {
  const std::vector<PayloadEdit>& edits = t->plan->edits;
  bool wrote = false;
  while (t->edit < edits.size() && edits[t->edit].at < to) {
    const PayloadEdit& e = edits[t->edit];
    const int64_t lo = std::max(e.at, from);
    const int64_t hi = std::min(e.at + e.bytes, to);
    if (lo < hi) {
      const uint8_t* bytes = e.patch;
      const TrackCopy::Source* source = nullptr;
      if (e.kind == PayloadEdit::Kind::Repeat) {
        for (const TrackCopy::Source& s : t->sources)
          if (s.at == e.sourceAt) source = &s;
      }
      if (source != nullptr) {
        bytes = source->bytes;
      } else if (e.kind != PayloadEdit::Kind::Patch) {
        // Silence, also for a repeat whose source did not pass (none can: a source is a frame
        // kept in front of its repeats).
        if (t->builtFor != t->edit) {
          t->plan->format->silence(e.recipe, e.bytes, t->silence);
          t->builtFor = t->edit;
        }
        bytes = t->silence;
      }
      std::memcpy(dest + (lo - from), bytes + (lo - e.at), static_cast<size_t>(hi - lo));
      wrote = true;
    }
    if (e.at + e.bytes > to) break;  // goes on in the next packet
    ++t->edit;
  }
  return wrote;
}

// The next packet of the track's current insertion into `unit` (pitch bytes; the 4 bytes in
// front of a 192-byte packet are there already): the insertion's bytes shared out evenly over
// its packets, a packet not full stuffed by its adaptation field.
void insertedPacket(TrackCopy* t, const PacketLayout& layout, uint8_t* unit) {
  const Insertion& ins = t->plan->insertions[t->insertion];
  const int32_t total = ins.headerBytes + ins.bytes;
  const int32_t i = t->emitted;
  const int32_t share = total / ins.packets + (i < total % ins.packets ? 1 : 0);
  const int32_t before = i * (total / ins.packets) + std::min(i, total % ins.packets);  // bytes in earlier packets
  uint8_t* p = unit + layout.syncAt;
  writePacketHeader(p, t->plan->track.pid, i == 0 && ins.headerBytes > 0, static_cast<uint8_t>((ins.firstContinuity + i) & 0x0F));
  const size_t at = kPacketBytes - static_cast<size_t>(share);
  writeStuffing(p, static_cast<uint8_t>(at));
  int32_t header = 0;
  if (before < ins.headerBytes) {
    header = std::min(share, ins.headerBytes - before);
    std::memcpy(p + at, ins.header + before, static_cast<size_t>(header));
  }
  const int64_t from = ins.at + std::max(0, before - ins.headerBytes);
  const int64_t to = from + (share - header);
  std::memset(p + at + header, 0, static_cast<size_t>(to - from));
  writeEdits(t, from, to, p + at + header);
  t->payloadAt = to;
  if (++t->emitted == ins.packets) {
    t->insertedBytes += ins.bytes;
    ++t->insertion;
    t->emitted = 0;
  }
}

// A stretch [from, to) of units that the copy reads and looks into: around a change the plan
// made, from a checkpoint of its track on, with the unit in front (whose arrival time an
// inserted packet takes). The bytes between stretches go out as they are, copied by the kernel.
struct Stretch {
  int64_t from;
  int64_t to;
};

// Stretches closer than this are read as one: reading a few packets more is cheaper than
// another copy and another start.
constexpr int64_t kJoinBytes = int64_t{1} << 20;

// Where the progress line is drawn, the kernel copies at most this much at a time.
constexpr int64_t kProgressRangeBytes = int64_t{16} << 20;

// The unit of the last checkpoint of `t` at or in front of payload offset `readAt` (as read),
// in front of which no byte from readAt on lies; the file's start where none is.
int64_t checkpointInFront(const TrackPlan& t, int64_t readAt) {
  const auto behind = std::upper_bound(t.checkpoints.begin(), t.checkpoints.end(), readAt,
                                       [](int64_t v, const PayloadCheckpoint& c) { return v < c.payloadAt; });
  return behind == t.checkpoints.begin() ? 0 : (behind - 1)->unitAt;
}

// The unit of the first checkpoint of `t` at or behind payload offset `readEnd`, in front of
// which every byte below readEnd lies; `end` where none is.
int64_t checkpointBehind(const TrackPlan& t, int64_t readEnd, int64_t end) {
  const auto at = std::lower_bound(t.checkpoints.begin(), t.checkpoints.end(), readEnd,
                                   [](const PayloadCheckpoint& c, int64_t v) { return c.payloadAt < v; });
  return at == t.checkpoints.end() ? end : at->unitAt;
}

// The unit of the last checkpoint of `t` at or in front of `unit`; the file's start where none is.
int64_t checkpointAtUnit(const TrackPlan& t, int64_t unit) {
  const auto behind = std::upper_bound(t.checkpoints.begin(), t.checkpoints.end(), unit,
                                       [](int64_t v, const PayloadCheckpoint& c) { return v < c.unitAt; });
  return behind == t.checkpoints.begin() ? 0 : (behind - 1)->unitAt;
}

// Every stretch the plan's changes need, in file order, those that overlap or lie close joined.
// Stretches taken in any order, joined where they overlap or lie closer than kJoinBytes. They
// are joined a batch at a time: the joined ones lie more than kJoinBytes apart, so they are few
// (a file of 2 GiB has at most 2048), whatever the number of changes. The stretches that come
// of it do not depend on the batches: each is a run of stretches closer than kJoinBytes.
struct StretchJoin {
  static constexpr size_t kBatch = size_t{1} << 14;
  std::vector<Stretch> batch;
  std::vector<Stretch> joined;

  void add(Stretch s) {
    batch.push_back(s);
    if (batch.size() == kBatch) join();
  }
  void join() {
    std::sort(batch.begin(), batch.end(), [](const Stretch& a, const Stretch& b) { return a.from < b.from; });
    std::vector<Stretch> all(batch.size() + joined.size());
    std::merge(batch.begin(), batch.end(), joined.begin(), joined.end(), all.begin(),
               [](const Stretch& a, const Stretch& b) { return a.from < b.from; });
    batch.clear();
    joined.clear();
    for (const Stretch& s : all) {
      if (!joined.empty() && s.from <= joined.back().to + kJoinBytes) {
        joined.back().to = std::max(joined.back().to, s.to);
      } else {
        joined.push_back(s);
      }
    }
  }
};

std::vector<Stretch> copyStretches(const TsPlan& plan) {
  const int64_t pitch = plan.layout.pitch;
  StretchJoin stretches;
  const auto add = [&](int64_t from, int64_t to) {
    from = std::max<int64_t>(0, from - pitch);
    to = std::min(to, plan.end);
    if (from < to) stretches.add(Stretch{from, to});
  };
  for (const int64_t unit : plan.clearErrorAt) add(unit, unit + pitch);
  for (const MendedSync& m : plan.mendedSync) add(m.unit, m.unit + pitch);
  for (const CounterFix& fix : plan.counterFixes) add(fix.unit, fix.unit + pitch);
  // From a checkpoint in front of the damaged packet up to its copy, which is read there.
  for (const TrackPlan& t : plan.tracks)
    for (const DuplicateCopy& c : t.copies) add(checkpointAtUnit(t, c.unit), c.from + pitch);
  for (const TrackPlan& t : plan.tracks)
    for (const int64_t unit : t.refitAt) add(checkpointAtUnit(t, unit), unit + pitch);
  for (const HeaderFix& fix : plan.headerFixes) add(fix.unit, fix.unit + pitch);
  for (const TrackPlan& t : plan.tracks) {
    const std::vector<Insertion>& ins = t.insertions;
    // An insertion from its track's packet in front of the gap (whose null packets behind it
    // it may take) to the packet behind.
    for (const Insertion& i : ins) add(checkpointAtUnit(t, i.prevUnit >= 0 ? i.prevUnit : i.gapUnit), i.gapUnit + pitch);
    std::vector<int64_t> insertedEnd;    // where each insertion's bytes end in the payload as it goes out
    std::vector<int64_t> insertedFront;  // the bytes of the insertions in front of each
    int64_t sum = 0;
    for (const Insertion& i : ins) {
      insertedEnd.push_back(i.at + i.bytes);
      insertedFront.push_back(sum);
      sum += i.bytes;
    }
    // The payload [a, b) as it goes out: the packets that carried its bytes where they were
    // read; inserted bytes lie in their insertion's stretch.
    const auto addPayload = [&](int64_t a, int64_t b) {
      while (a < b) {
        const size_t j = static_cast<size_t>(std::upper_bound(insertedEnd.begin(), insertedEnd.end(), a) - insertedEnd.begin());
        if (j < ins.size() && ins[j].at <= a) {
          a = std::min(b, insertedEnd[j]);
          continue;
        }
        const int64_t shift = j < ins.size() ? insertedFront[j] : sum;
        const int64_t readEnd = j < ins.size() ? std::min(b, ins[j].at) : b;
        add(checkpointInFront(t, a - shift), checkpointBehind(t, readEnd - shift, plan.end));
        a = readEnd;
      }
    };
    for (const PayloadEdit& e : t.edits) {
      addPayload(e.at, e.at + e.bytes);
      if (e.kind == PayloadEdit::Kind::Repeat) addPayload(e.sourceAt, e.sourceAt + e.bytes);
    }
  }
  stretches.join();
  return std::move(stretches.joined);
}

// The stretches back to back as the input of the copy's ring: offset 0 the first unit of the
// first stretch.
struct StretchInput {
  int fd = -1;
  const std::vector<Stretch>* stretches = nullptr;
  std::vector<int64_t> startsAt;  // where each stretch begins in it
  int64_t length = 0;
};

repair::ReadResult readStretches(void* context, uint8_t* into, size_t want, int64_t at) {
  const StretchInput* in = static_cast<const StretchInput*>(context);
  size_t done = 0;
  while (done < want && at < in->length) {
    const size_t k = static_cast<size_t>(std::upper_bound(in->startsAt.begin(), in->startsAt.end(), at) - in->startsAt.begin()) - 1;
    const Stretch& s = (*in->stretches)[k];
    const int64_t off = s.from + (at - in->startsAt[k]);
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want - done), s.to - off));
    const repair::ReadResult r = repair::preadFull(in->fd, into + done, n, off);
    done += r.bytes;
    at += static_cast<int64_t>(r.bytes);
    if (r.error != 0) return repair::ReadResult{done, r.error};
    if (r.bytes < n) break;  // the file ended
  }
  return repair::ReadResult{done, 0};
}

}  // namespace

RepairResult repairTransportStream(int inFd, int outFd, const TsPlan& plan, const PassShape& shape, FILE* messages,
                                   repair::Progress* progress) {
  repair::progressNextPass(progress);
  // Only the stretches around the plan's changes are read; the rest of the file goes out as it
  // is, copied by the kernel.
  const std::vector<Stretch> stretches = copyStretches(plan);
  StretchInput stretchInput;
  stretchInput.fd = inFd;
  stretchInput.stretches = &stretches;
  for (const Stretch& st : stretches) {
    stretchInput.startsAt.push_back(stretchInput.length);
    stretchInput.length += st.to - st.from;
  }
  repair::RingInput input;
  input.fd = inFd;
  input.end = stretchInput.length;
  input.read = readStretches;
  input.readContext = &stretchInput;
  PassInput reading;
  if (!reading.openInput(input, shape)) return RepairResult{RepairStatus::ReadError, ENOMEM, 0, {}};
  repair::SinkShape sinkShape;
  sinkShape.threaded = shape.threadedSink;
  sinkShape.ring = reading.ring;  // packets kept as they came are written from their block
  repair::Sink* sink = repair::sinkOpen(outFd, messages, sinkShape);
  if (sink == nullptr) return RepairResult{RepairStatus::WriteError, ENOMEM, 0, {}};
  Cursor* c = reading.cursor.get();
  c->release = releaseToSink;
  c->releaseContext = sink;
  std::vector<std::unique_ptr<TrackCopy>> copies;
  for (const TrackPlan& track : plan.tracks) {
    copies.emplace_back(new TrackCopy);
    copies.back()->plan = &track;
  }
  const PacketLayout layout = plan.layout;
  const size_t pitch = static_cast<size_t>(layout.pitch);
  UnitView view;
  view.cursor = c;
  constexpr uint8_t kNoTrack = 0xFF;
  std::vector<uint8_t> trackOf(8192, kNoTrack);  // the index in `copies` of each PID's track
  for (size_t i = 0; i < copies.size() && i < kNoTrack; ++i) trackOf[copies[i]->plan->track.pid] = static_cast<uint8_t>(i);
  size_t nextClear = 0;
  size_t nextFix = 0;
  size_t nextMend = 0;
  size_t nextCounter = 0;
  size_t nextCopy = 0;
  uint8_t mended[204];  // a unit whose sync byte is written
  const uint8_t* run = nullptr;  // packets going out as they are, lying one behind the other
  int64_t runAt = 0;             // where the run begins in the ring's input
  size_t runBytes = 0;
  bool written = true;
  const auto flush = [&]() {
    if (runBytes > 0) written = sinkFrame(c, sink, run, runAt, runBytes) && written;
    runBytes = 0;
  };
  const auto keep = [&](const uint8_t* p, int64_t at, size_t n) {
    if (runBytes > 0 && p == run + runBytes) {
      runBytes += n;
    } else {
      flush();
      run = p;
      runAt = at;
      runBytes = n;
    }
  };
  uint8_t out[204];
  uint8_t lastHead[4] = {};  // the arrival timestamp of the last unit out (192-byte packets)
  const auto pending = [](const TrackCopy& t) { return t.insertion < t.plan->insertions.size(); };
  // The input's bytes [from, to) as they are; in parts where the progress line is drawn, so
  // that it moves while the kernel copies.
  const auto keepRange = [&](int64_t from, int64_t to) {
    const bool drawn = progress != nullptr && progress->nextCheck != std::numeric_limits<int64_t>::max();
    const int64_t part = drawn ? kProgressRangeBytes : to - from;
    for (int64_t at = from; at < to && written; at += part) {
      repair::progressAt(progress, at);
      written = repair::sinkFileRange(sink, inFd, at, std::min(part, to - at)) && written;
    }
  };
  int64_t keptTo = 0;  // the output holds the input's units below this
  bool cameShort = false;  // a read failed or the input ended inside a stretch
  for (size_t k = 0; k < stretches.size() && written && !cameShort; ++k) {
    const Stretch& stretch = stretches[k];
    keepRange(keptTo, stretch.from);
    for (auto& t : copies) t->synced = false;
    for (int64_t unit = stretch.from; unit < stretch.to && written; unit += static_cast<int64_t>(pitch)) {
      repair::progressAt(progress, unit);
      const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(pitch), plan.end - unit));
      const int64_t at = stretchInput.startsAt[k] + (unit - stretch.from);
      const uint8_t* p = viewAt(&view, at, static_cast<int32_t>(n));
      if (p == nullptr) {
        cameShort = true;
        break;
      }
      while (nextMend < plan.mendedSync.size() && plan.mendedSync[nextMend].unit < unit) ++nextMend;
      while (nextCopy < plan.copies.size() && plan.copies[nextCopy].unit < unit) ++nextCopy;
      bool mend = nextMend < plan.mendedSync.size() && plan.mendedSync[nextMend].unit == unit && n == pitch;
      if (mend) {
        std::memcpy(mended, p, n);
        mendSyncByte(p + layout.syncAt, mended + layout.syncAt);
        p = mended;
      }
      // A damaged packet whose intact copy follows goes out as that copy (behind its own arrival
      // timestamp), read from where the copy lies in the stretch.
      if (nextCopy < plan.copies.size() && plan.copies[nextCopy].unit == unit && n == pitch) {
        if (!mend) std::memcpy(mended, p, n);
        flush();  // the look ahead at the copy moves the view
        const uint8_t* copy = viewAt(&view, at + (plan.copies[nextCopy].from - unit), static_cast<int32_t>(n));
        if (copy == nullptr) {
          cameShort = true;
          break;
        }
        std::memcpy(mended + layout.syncAt, copy + layout.syncAt, kPacketBytes);
        p = mended;
        mend = true;
      }
      const uint8_t* packet = p + layout.syncAt;
      const bool whole = n == pitch && packet[0] == kSyncByte;
      // A track is taken up at its checkpoint: the PES state and payload offset in front of
      // this packet, as the plan counted them, with the bytes inserted in front of it.
      for (auto& t : copies) {
        if (t->synced) continue;
        const std::vector<PayloadCheckpoint>& cps = t->plan->checkpoints;
        while (t->checkpoint < cps.size() && cps[t->checkpoint].unitAt < unit) ++t->checkpoint;
        if (t->checkpoint < cps.size() && cps[t->checkpoint].unitAt == unit) {
          t->synced = true;
          t->pes = cps[t->checkpoint].pes;
          t->payloadAt = cps[t->checkpoint].payloadAt + t->insertedBytes;
        }
      }
      // Only the tracks' packets and the null packets are looked into.
      const uint16_t pid = whole ? pidOfPacket(packet) : kNullPid;
      // A packet moved onto a track's PID from another goes out as it is, and is no part of
      // the track's payload.
      const bool ours = whole && trackOf[pid] != kNoTrack &&
                        !std::binary_search(copies[trackOf[pid]]->plan->foreignUnits.begin(),
                                            copies[trackOf[pid]]->plan->foreignUnits.end(), unit);
      if (whole && !ours && pid != kNullPid && !mend &&
          (nextClear >= plan.clearErrorAt.size() || plan.clearErrorAt[nextClear] != unit)) {
        std::memcpy(lastHead, p, sizeof lastHead);
        keep(p, at, n);
        continue;
      }
      const PacketHeader h = whole && (ours || pid == kNullPid) ? readPacketHeader(packet) : PacketHeader{};
      // A null packet between a track's packets around a loss gives its place to an inserted one
      // (where PID 0x1FFF is no track's).
      if (whole && h.pid == kNullPid && !ours) {
        TrackCopy* into = nullptr;
        for (auto& t : copies) {
          if (!t->synced || !pending(*t)) continue;
          const Insertion& ins = t->plan->insertions[t->insertion];
          if (ins.prevUnit >= 0 && ins.prevUnit < unit && unit < ins.gapUnit) {
            into = t.get();
            break;
          }
        }
        if (into != nullptr) {
          flush();
          std::memcpy(out, p, static_cast<size_t>(layout.syncAt));  // the null packet's own arrival time
          insertedPacket(into, layout, out);
          written = repair::sinkBytes(sink, out, n) && written;
          std::memcpy(lastHead, out, sizeof lastHead);
          continue;
        }
      }
      // Packets still to insert in front of this one go out first, taking its predecessor's
      // arrival time.
      for (auto& t : copies) {
        while (t->synced && pending(*t) && t->plan->insertions[t->insertion].gapUnit == unit) {
          flush();
          std::memcpy(out, lastHead, static_cast<size_t>(layout.syncAt));
          insertedPacket(t.get(), layout, out);
          written = repair::sinkBytes(sink, out, pitch) && written;
        }
      }
      bool changed = mend;
      if (mend) std::memcpy(out, p, n);
      if (whole && ours) {
        TrackCopy* t = copies[trackOf[pid]].get();
        if (t->synced) {
          const PesPiece piece = takePesPacket(&t->pes, h, packet);
          if (piece.refitted) {
            std::memcpy(out, p, n);
            changed = true;
            writeStuffing(out + layout.syncAt, piece.from);
          }
          if (piece.to > piece.from) {
            const int64_t from = t->payloadAt;
            const int64_t to = from + (piece.to - piece.from);
            t->payloadAt = to;
            takeSources(t, from, to, p + layout.syncAt + piece.from);
            const std::vector<PayloadEdit>& edits = t->plan->edits;
            if (t->edit < edits.size() && edits[t->edit].at < to && edits[t->edit].at + edits[t->edit].bytes > from) {
              if (!changed) std::memcpy(out, p, n);
              changed = true;
              writeEdits(t, from, to, out + layout.syncAt + piece.from);
            }
          }
        }
      }
      if (whole && ours && nextFix < plan.headerFixes.size() && plan.headerFixes[nextFix].unit == unit) {
        const HeaderFix& fix = plan.headerFixes[nextFix++];
        if (!changed) std::memcpy(out, p, n);
        changed = true;
        uint8_t* pes = out + layout.syncAt + h.payloadAt;
        if (fix.rebuild && static_cast<size_t>(h.payloadAt) + 14 <= kPacketBytes)
          writePtsHeaderStart(pes, fix.streamId, readPesLength(pes), fix.flags);
        if (fix.fixLength && static_cast<size_t>(h.payloadAt) + 6 <= kPacketBytes) writePesLength(pes, fix.length);
        if (fix.fixPts && static_cast<size_t>(h.payloadAt) + 14 <= kPacketBytes) writePts(pes + 9, fix.pts);
      }
      // A continuity_counter that came with one bit flipped is written as its neighbours count.
      while (nextCounter < plan.counterFixes.size() && plan.counterFixes[nextCounter].unit < unit) ++nextCounter;
      if (whole && ours && nextCounter < plan.counterFixes.size() && plan.counterFixes[nextCounter].unit == unit) {
        if (!changed) std::memcpy(out, p, n);
        changed = true;
        out[layout.syncAt + 3] = static_cast<uint8_t>((out[layout.syncAt + 3] & 0xF0) | plan.counterFixes[nextCounter].continuity);
      }
      if (whole) {
        if (nextClear < plan.clearErrorAt.size() && plan.clearErrorAt[nextClear] == unit) {
          if (!changed) std::memcpy(out, p, n);
          changed = true;
          out[layout.syncAt + 1] &= 0x7F;  // transport_error_indicator
          ++nextClear;
        }
      }
      if (n == pitch) std::memcpy(lastHead, p, sizeof lastHead);
      if (changed) {
        flush();
        written = repair::sinkBytes(sink, out, n) && written;
      } else {
        keep(p, at, n);
      }
    }
    // The next stretch does not lie behind this one in the file.
    flush();
    keptTo = stretch.to;
  }
  if (!cameShort) keepRange(keptTo, plan.end);
  const repair::SinkResult closed = repair::sinkClose(sink);
  // The input ended before the length the plan read: it changed.
  if (closed.inputEnded) return RepairResult{RepairStatus::InputChanged, 0, 0, {}};
  if (!closed.ok) return RepairResult{RepairStatus::WriteError, closed.error, 0, {}};
  if (c->readError) return RepairResult{RepairStatus::ReadError, c->error, 0, {}};
  RepairResult result;
  // The input must still hold the bytes the plan read, else its edits would fall elsewhere.
  if (!inputUnchanged(inFd, plan.snapshot, plan.end, c, &result.unreadBytes))
    return RepairResult{RepairStatus::InputChanged, 0, 0, {}};
  RepairCounts& n = result.counts;
  for (const TrackPlan& track : plan.tracks) {
    const TrackCounts& k = track.counts;
    n.intact += k.intact;
    n.replaced += k.replaced;
    n.inserted += k.inserted;
    n.restored += k.restored;
    n.repeated += k.repeated;
    n.read += k.intact + k.replaced + k.restored;
    n.written += k.intact + k.replaced + k.restored + k.inserted;
    // Each track's rate, layout and durations are its own: the report tells them per track.
  }
  for (const TrackPlan& track : plan.tracks) {
    if (messages == nullptr) break;
    const TrackCounts& k = track.counts;
    std::fprintf(messages,
                 "PID 0x%04X (%s): frames intact: %u, replaced with silence: %u, lost frames inserted: %u in %u "
                 "packets, ",
                 track.track.pid, track.format->name, k.intact, k.replaced - k.replacedByRepeat, k.inserted, k.packetsInserted);
    // What a restored frame's patch writes, where the format restores any.
    if (track.format->patchName != nullptr) std::fprintf(messages, "%ss restored: %u, ", track.format->patchName, k.restored);
    std::fprintf(messages, "gaps left: %u, transport_error_indicator cleared: %u of %u, scrambled packets left: %u",
                 k.gaps, k.errorCleared, k.errorPackets, k.scrambled);
    // --robust: the frames the last intact frame stood in for, replaced and inserted.
    if (k.repeated > 0)
      std::fprintf(messages, ", replaced with the frame before: %u, inserted as repeats: %u", k.replacedByRepeat,
                   k.repeated - k.replacedByRepeat);
    std::fputc('\n', messages);
  }
  return result;
}

void reportTransportStream(const TsPlan& plan, repair::JsonWriter* report) {
  for (const TrackPlan& track : plan.tracks)
    for (const TrackEvent& e : track.events) repair::jsonEvent(report, e.kind, "pid", track.track.pid, e.offset, e.micros);
}

}  // namespace zaltrin::ts
