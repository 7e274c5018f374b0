#include "report.hpp"

#include "cli.hpp"
#include "fd.hpp"
#include "ts/ac3_format.hpp"
#include "ts/plan.hpp"
#include "version.hpp"

namespace zaltrin {

namespace {

using namespace repair;

const char* layoutName(uint8_t acmod, bool lfeon) {
  // acmod 0 to 7, without and with the LFE channel.
  static const char* const kLayouts[2][8] = {
      {"1+1", "1/0", "2/0", "3/0", "2/1", "3/1", "2/2", "3/2"},
      {"1+1+LFE", "1/0+LFE", "2/0+LFE", "3/0+LFE", "2/1+LFE", "3/1+LFE", "2/2+LFE", "3/2+LFE"}};
  return kLayouts[lfeon ? 1 : 0][acmod & 7];
}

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

// A transport stream's AC-3 tracks, one object each, as their summary lines count them.
void reportTracks(JsonWriter* w, const ts::TsPlan& plan) {
  jsonKey(w, "tracks");
  jsonBeginArray(w);
  for (const ts::TrackPlan& track : plan.tracks) {
    const ts::TrackCounts& k = track.counts;
    const bool known = k.intact + k.restored > 0;  // the frames' rate and layout are those of an intact one
    jsonBeginObject(w);
    jsonKey(w, "pid");
    jsonUnsigned(w, track.track.pid);
    jsonKey(w, "sample_rate");
    if (known) {
      jsonUnsigned(w, kSampleRates[(ts::ac3RecipeSizeByte(track.recipe) >> 6) % 3]);
    } else {
      jsonNull(w);
    }
    jsonKey(w, "layout");
    const SilenceLayout layout = ts::ac3RecipeLayout(track.recipe);
    jsonString(w, known ? layoutName(layout.acmod, layout.lfeon != 0) : nullptr);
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

// An MP2 file's stream and counts: its own sample rate and 1152 samples a frame, no byte order,
// and of the frame counts those its repair has.
void reportMp2(JsonWriter* w, const RunRecord& record) {
  const RepairCounts& n = record.counts;
  const Mp2Stream& s = record.mp2;
  jsonKey(w, "byte_order");
  jsonNull(w);
  jsonKey(w, "sample_rate");
  if (s.known) {
    jsonUnsigned(w, static_cast<uint64_t>(s.sampleRate));
  } else {
    jsonNull(w);
  }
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
  if (record.mp2Walked) {
    reportMp2(w, record);
    jsonEndObject(w);
    return;
  }
  jsonKey(w, "byte_order");
  jsonString(w, !record.planned ? nullptr : record.order == ByteOrder::Swapped ? "swapped" : "normal");
  jsonKey(w, "sample_rate");
  if (n.haveLayout) {
    jsonUnsigned(w, kSampleRates[n.fscod]);
  } else {
    jsonNull(w);
  }
  jsonKey(w, "layout");
  jsonString(w, n.haveLayout ? layoutName(n.acmod, n.lfeon) : nullptr);
  jsonCounts(w, "frames",
             {{"read", n.read}, {"written", n.written}, {"intact", n.intact}, {"replaced", n.replaced},
              {"patched", n.patched}, {"refused", n.refused}, {"inserted", n.inserted}, {"restored", n.restored},
              {"repeated", n.repeated}});
  jsonKey(w, "bytes_dropped");
  jsonSigned(w, n.dropped);
  jsonKey(w, "input_seconds");
  jsonMicros(w, framesMicroseconds(n.readAt));
  jsonKey(w, "output_seconds");
  jsonMicros(w, framesMicroseconds(n.writtenAt));
  if (record.tsRepaired) reportTracks(w, record.tsPlan);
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
