#include "report.hpp"

#include "cli.hpp"
#include "fd.hpp"
#include "ts/ac3_format.hpp"
#include "ts/plan.hpp"
#include "version.hpp"

namespace zaltrin {

namespace {

using namespace repair;

constexpr uint32_t kSampleRates[3] = {48000, 44100, 32000};

// The member `name` with the counts of `values`, in their order.
struct NamedCount {
  const char* name;
  uint64_t value;
};
template <size_t N>
void jsonCounts(JsonWriter* w, const char* name, const NamedCount (&values)[N]) {
  jsonKey(w, name);
  jsonBeginObject(w);
  for (const NamedCount& v : values) {
    jsonKey(w, v.name);
    jsonUnsigned(w, v.value);
  }
  jsonEndObject(w);
}

// The duration of `frames` frames of `samplesPerFrame` samples at `rate` Hz, or null.
void jsonFramesSeconds(JsonWriter* w, uint64_t frames, int32_t samplesPerFrame, uint64_t rate) {
  if (rate == 0) {
    jsonNull(w);
    return;
  }
  jsonMicros(w, frames * static_cast<uint64_t>(samplesPerFrame) * 1000000 / rate);
}

// A transport stream's tracks, one object each, as their summary lines count them: each its
// format, sampling frequency, layout and durations.
void reportTracks(JsonWriter* w, const ts::TsPlan& plan) {
  jsonKey(w, "tracks");
  jsonBeginArray(w);
  for (const ts::TrackPlan& track : plan.tracks) {
    const ts::TrackCounts& k = track.counts;
    const bool known = k.intact + k.restored > 0;  // the frames' rate and layout are those of an intact one
    const uint64_t rate = known ? track.format->sampleRateOf(track.recipe) : 0;
    jsonBeginObject(w);
    jsonKey(w, "pid");
    jsonUnsigned(w, track.track.pid);
    jsonKey(w, "format");
    jsonString(w, track.format->name);
    jsonKey(w, "sample_rate");
    if (known) {
      jsonUnsigned(w, rate);
    } else {
      jsonNull(w);
    }
    jsonKey(w, "layout");
    jsonString(w, known ? track.format->layoutOf(track.recipe) : nullptr);
    jsonKey(w, "input_seconds");
    jsonFramesSeconds(w, uint64_t{k.intact} + k.replaced + k.restored, track.format->samplesPerFrame, rate);
    jsonKey(w, "output_seconds");
    jsonFramesSeconds(w, uint64_t{k.intact} + k.replaced + k.restored + k.inserted, track.format->samplesPerFrame, rate);
    jsonCounts(w, "frames",
               {{"intact", k.intact}, {"replaced", k.replaced}, {"inserted", k.inserted}, {"restored", k.restored},
                {"repeated", k.repeated}});
    jsonCounts(w, "packets",
               {{"inserted", k.packetsInserted}, {"transport_error", k.errorPackets},
                {"transport_error_cleared", k.errorCleared}, {"headers_rebuilt", k.headersRebuilt},
                {"scrambled", k.scrambled}});
    jsonKey(w, "gaps_left");
    jsonUnsigned(w, k.gaps);
    jsonEndObject(w);
  }
  jsonEndArray(w);
}

}  // namespace

bool openReport(Report* report, const char* path) {
  report->path = path;
  if (isStandardName(path)) return jsonOpen(&report->writer, path);
  report->file = openOutput(path);
  report->writer.fd = report->file.fd;
  report->writer.ownsFd = false;  // closed, and renamed, as an output
  report->writer.error = report->file.error;
  return report->file.fd >= 0;
}

void beginReport(JsonWriter* w, const RunRequest& request) {
  jsonBeginObject(w);
  jsonKey(w, "tool");
  jsonString(w, "zaltrin");
  jsonKey(w, "version");
  jsonString(w, kProjectVersion);
  jsonKey(w, "input");
  jsonString(w, request.inPath);
  jsonKey(w, "output");
  jsonString(w, request.outPath);  // null with --check
  jsonKey(w, "mode");
  jsonString(w, request.repair.robust ? "robust" : "classic");
  jsonKey(w, "events");
  jsonBeginArray(w);
}

namespace {

// A sample rate in Hz where it is known, else null.
void jsonRate(JsonWriter* w, bool known, int32_t rate) {
  if (known) {
    jsonUnsigned(w, static_cast<uint64_t>(rate));
  } else {
    jsonNull(w);
  }
}

// An MP2 file's stream and counts: its own sample rate and 1152 samples a frame, no byte order,
// and of the frame counts those its repair has.
void reportMp2(JsonWriter* w, const RunRecord& record) {
  const RepairCounts& n = record.counts;
  const Mp2Stream& s = record.mp2;
  jsonKey(w, "byte_order");
  jsonNull(w);
  jsonKey(w, "sample_rate");
  jsonRate(w, s.known, s.sampleRate);
  jsonKey(w, "layout");
  jsonString(w, s.known ? mp2LayoutName(s.mode) : nullptr);
  jsonCounts(w, "frames",
             {{"read", n.read}, {"written", n.written}, {"intact", n.intact}, {"replaced", n.replaced},
              {"repeated", n.repeated}, {"cut", s.cut}});
  jsonKey(w, "bytes_dropped");
  jsonSigned(w, n.dropped);
  const uint64_t rate = s.known ? static_cast<uint64_t>(s.sampleRate) : 0;
  jsonKey(w, "input_seconds");
  if (rate != 0) {
    jsonMicros(w, n.read * kMp2SamplesPerFrame * 1000000 / rate);
  } else {
    jsonNull(w);
  }
  jsonKey(w, "output_seconds");
  if (rate != 0) {
    jsonMicros(w, n.written * kMp2SamplesPerFrame * 1000000 / rate);
  } else {
    jsonNull(w);
  }
}

// An E-AC-3 file's stream and counts: its byte order, the rate and layout of its first
// substream, the clock of that substream, and each substream's (and the AC-3 frames') counts.
void reportEac3(JsonWriter* w, const RunRecord& record) {
  const RepairCounts& n = record.counts;
  const Eac3Stream& s = record.eac3;
  jsonKey(w, "byte_order");
  jsonString(w, record.order == ByteOrder::Swapped ? "swapped" : "normal");
  jsonKey(w, "sample_rate");
  jsonRate(w, s.known, s.sampleRate);
  jsonKey(w, "layout");
  jsonString(w, s.known ? ts::ac3LayoutName(s.acmod, s.lfeon != 0) : nullptr);
  jsonCounts(w, "frames",
             {{"read", n.read}, {"written", n.written}, {"intact", n.intact}, {"replaced", n.replaced},
              {"repeated", n.repeated}, {"cut", s.cut}});
  jsonKey(w, "bytes_dropped");
  jsonSigned(w, n.dropped);
  // Every frame goes out at its own length and duration: the output lasts as long as the input.
  for (const char* key : {"input_seconds", "output_seconds"}) {
    jsonKey(w, key);
    if (s.known) {
      jsonMicros(w, s.micros);
    } else {
      jsonNull(w);
    }
  }
  jsonKey(w, "substreams");
  jsonBeginArray(w);
  for (int32_t i = 0; i < kSyncTracks; ++i) {
    const Eac3TrackCounts& t = s.tracks[i];
    if (t.read == 0) continue;
    jsonBeginObject(w);
    jsonKey(w, "type");
    jsonString(w, i == kAc3Track ? "ac3" : i >= 8 ? "dependent" : "independent");
    jsonKey(w, "substreamid");
    if (i == kAc3Track) {
      jsonNull(w);
    } else {
      jsonUnsigned(w, static_cast<uint64_t>(i & 7));
    }
    jsonCounts(w, "frames", {{"read", t.read}, {"replaced", t.replaced}, {"repeated", t.repeated}});
    jsonEndObject(w);
  }
  jsonEndArray(w);
}

}  // namespace

void endReport(JsonWriter* w, const RunRecord& record) {
  const RepairCounts& n = record.counts;
  jsonEndArray(w);
  jsonOutcome(w, outcomeName(record.outcome), record.reason, record.error);
  if (record.outcome == Outcome::DamageLeft)
    jsonCounts(w, "damage_left",
               {{"gaps", record.damageLeft.gaps},
                {"scrambled_packets", record.damageLeft.scrambledPackets},
                {"transport_error_left", record.damageLeft.errorFlagsLeft}});
  jsonKey(w, "input_format");
  jsonString(w, record.format);
  if (record.mp2Walked || record.eac3Walked) {
    if (record.mp2Walked) reportMp2(w, record);
    if (record.eac3Walked) reportEac3(w, record);
    jsonEndObject(w);
    return;
  }
  jsonKey(w, "byte_order");
  jsonString(w, !record.planned ? nullptr : record.order == ByteOrder::Swapped ? "swapped" : "normal");
  // A transport stream's tracks each have their own rate, layout and durations (`tracks`): the
  // recording as a whole has none.
  jsonKey(w, "sample_rate");
  if (n.haveLayout && !record.tsRepaired) {
    jsonUnsigned(w, kSampleRates[n.fscod]);
  } else {
    jsonNull(w);
  }
  jsonKey(w, "layout");
  jsonString(w, n.haveLayout && !record.tsRepaired ? ts::ac3LayoutName(n.acmod, n.lfeon) : nullptr);
  jsonCounts(w, "frames",
             {{"read", n.read}, {"written", n.written}, {"intact", n.intact}, {"replaced", n.replaced},
              {"patched", n.patched}, {"refused", n.refused}, {"inserted", n.inserted}, {"restored", n.restored},
              {"repeated", n.repeated}});
  jsonKey(w, "bytes_dropped");
  jsonSigned(w, n.dropped);
  jsonKey(w, "input_seconds");
  if (record.tsRepaired) {
    jsonNull(w);
  } else {
    jsonMicros(w, framesMicroseconds(n.readAt));
  }
  jsonKey(w, "output_seconds");
  if (record.tsRepaired) {
    jsonNull(w);
    reportTracks(w, record.tsPlan);
  } else {
    jsonMicros(w, framesMicroseconds(n.writtenAt));
  }
  jsonEndObject(w);
}

int finishReport(Report* report, const RunRecord& record) {
  endReport(&report->writer, record);
  int error = jsonClose(&report->writer);
  const IoResult closed = closeOutput(&report->file);
  if (error == 0 && !closed.ok) error = closed.error;
  if (error != 0) abandonOutput(&report->file);
  return error;
}

IoResult publishReport(Report* report) { return publishOutput(&report->file); }

void abandonReport(Report* report) { abandonOutput(&report->file); }

}  // namespace zaltrin
