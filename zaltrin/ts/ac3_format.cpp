#include "ts/ac3_format.hpp"

#include <new>

#include "frame.hpp"
#include "robust.hpp"

namespace zaltrin::ts {

struct FrameWalker {
  RobustReader reader;
};

namespace {

static_assert(kMaxFrameBytes <= kMostFrameBytes, "the copy holds an AC-3 frame");

constexpr uint32_t kSampleRates[3] = {48000, 44100, 32000};  // by fscod

int32_t bytesOfCode(uint8_t sizeByte) { return 2 * sizeLookup(sizeByte >> 6, sizeByte & 0x3F).words; }

FrameWalker* openWalker(Cursor* payload) {
  FrameWalker* w = new (std::nothrow) FrameWalker;
  if (w != nullptr) startRobustReader(&w->reader, payload);
  return w;
}

void closeWalker(FrameWalker* w) { delete w; }

// The frames the robust walker hands out one by one; the plan keeps the intact and the restored
// ones, and what lies between them is its to judge.
FoundFrame nextFrame(FrameWalker* w) {
  const RobustFrame f = nextRobustFrame(&w->reader);
  FoundFrame found;
  if (f.kind == RobustKind::End) return found;
  found.kind = f.kind == RobustKind::Intact ? FoundFrame::Kind::Intact
               : f.kind == RobustKind::Restored ? FoundFrame::Kind::Restored
                                                : FoundFrame::Kind::Passed;
  found.at = f.info.filePos;
  found.bytes = 2 * f.info.frameSize;
  found.head = f.bytes;
  found.sampleRate = kSampleRates[f.info.fscod < 3 ? f.info.fscod : 0];
  if (f.kind == RobustKind::Restored) {
    found.patch[0] = 0x0B;  // syncword
    found.patch[1] = 0x77;
    found.patchBytes = 2;
  }
  return found;
}

// The layout fields of the bit stream information (or those of the bit rate's default where the
// frame is too short to hold them), and byte 4.
SilenceRecipe recipeOf(const uint8_t* head) {
  SilenceLayout layout;
  if (!readSilenceLayout(head, kLayoutHeadBytes, &layout)) layout = defaultSilenceLayout(bitrates[(head[4] & 0x3F) >> 1]);
  SilenceRecipe r;
  const uint8_t fields[9] = {layout.bsid,    layout.bsmod, layout.acmod,    layout.cmixlev, layout.surmixlev,
                             layout.dsurmod, layout.lfeon, layout.dialnorm, head[4]};
  for (size_t i = 0; i < sizeof fields; ++i) r.bytes[i] = fields[i];
  return r;
}

// Frames of the recipe's length; at 44.1 kHz, where frmsizecod's lowest bit adds a word, as many
// a word longer as the stretch needs, and first.
int32_t fillingFrameBytes(const SilenceRecipe& r, int64_t total, int64_t done) {
  const uint8_t sizeByte = ac3RecipeSizeByte(r);
  const int32_t own = bytesOfCode(sizeByte);
  if (own > 0 && total % own == 0) return own;
  if ((sizeByte >> 6) != 1) return 0;
  const int64_t shortBytes = bytesOfCode(static_cast<uint8_t>(sizeByte & ~1));
  const int64_t frames = total / shortBytes;
  const int64_t rest = total - frames * shortBytes;
  if (rest % 2 != 0 || rest / 2 > frames) return 0;
  return static_cast<int32_t>(done < rest / 2 * (shortBytes + 2) ? shortBytes + 2 : shortBytes);
}

// True silence of the recipe's layout, of its frmsizecod or (at 44.1 kHz) the one a word apart.
void silence(const SilenceRecipe& r, int32_t bytes, uint8_t* into) {
  const uint8_t sizeByte = ac3RecipeSizeByte(r);
  buildTrueSilence(ac3RecipeLayout(r), bytesOfCode(sizeByte) == bytes ? sizeByte : static_cast<uint8_t>(sizeByte ^ 1), into);
}

// A frame kept repeats only as a frame of its own length (and so its own layout and rate).
bool mayRepeat(const SilenceRecipe& kept, int32_t bytes) { return bytesOfCode(ac3RecipeSizeByte(kept)) == bytes; }

uint32_t sampleRateOf(const SilenceRecipe& r) { return kSampleRates[(ac3RecipeSizeByte(r) >> 6) % 3]; }

const char* layoutOf(const SilenceRecipe& r) {
  const SilenceLayout l = ac3RecipeLayout(r);
  return ac3LayoutName(l.acmod, l.lfeon != 0);
}

}  // namespace

const char* ac3LayoutName(uint8_t acmod, bool lfeon) {
  // acmod 0 to 7, without and with the LFE channel.
  static const char* const kLayouts[2][8] = {
      {"1+1", "1/0", "2/0", "3/0", "2/1", "3/1", "2/2", "3/2"},
      {"1+1+LFE", "1/0+LFE", "2/0+LFE", "3/0+LFE", "2/1+LFE", "3/1+LFE", "2/2+LFE", "3/2+LFE"}};
  return kLayouts[lfeon ? 1 : 0][acmod & 7];
}

SilenceLayout ac3RecipeLayout(const SilenceRecipe& r) {
  SilenceLayout l;
  l.bsid = r.bytes[0];
  l.bsmod = r.bytes[1];
  l.acmod = r.bytes[2];
  l.cmixlev = r.bytes[3];
  l.surmixlev = r.bytes[4];
  l.dsurmod = r.bytes[5];
  l.lfeon = r.bytes[6];
  l.dialnorm = r.bytes[7];
  return l;
}

const FrameFormat kAc3Format = {
    "AC-3", "sync word", 1536, kMaxFrameBytes, kLayoutHeadBytes, openWalker, nextFrame, closeWalker,
    recipeOf, fillingFrameBytes, silence, mayRepeat, sampleRateOf, layoutOf,
};

}  // namespace zaltrin::ts
