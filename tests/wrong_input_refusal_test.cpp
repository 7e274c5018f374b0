// Files that hold nothing either tool can repair are refused with status 1 and a message naming
// the file and what it holds; an old output stays. End to end, made by ffmpeg where they are real
// media (a transport stream without AC-3, a WAV file, an MP3, the containers and audio formats
// zaltrin tells by their first bytes), and an empty and a 1-byte file. In memory, the signature
// tests over the first bytes of a file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "detect.hpp"
#include "fd.hpp"
#include "test_util.hpp"
#include "zaltrin_fixtures.hpp"

namespace {

using testutil::Bytes;
using zaltrin::Container;

// ---- in memory: the kind of file its first bytes show -------------------------------------

Bytes text(const char* s, size_t n) { return Bytes(s, s + n); }
template <size_t N>
Bytes text(const char (&s)[N]) { return text(s, N - 1); }

// `pitches.size()` frames, each the 4 header bytes `header` with the padding bit set where
// `padded` says, then zero bytes to its length in `pitches`.
Bytes frames(std::vector<uint8_t> header, const std::vector<size_t>& pitches, const std::vector<bool>& padded = {}) {
  Bytes out;
  for (size_t i = 0; i < pitches.size(); ++i) {
    Bytes f(pitches[i], 0);
    std::copy(header.begin(), header.end(), f.begin());
    if (i < padded.size() && padded[i]) f[2] |= 0x02;
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// An ADTS header (AAC LC, 48 kHz, 2 channels, no CRC) for a frame of `length` bytes.
Bytes adtsFrame(size_t length) {
  Bytes f(length, 0);
  const uint8_t h[7] = {0xFF, 0xF1, 0x4C, static_cast<uint8_t>(0x80 | length >> 11), static_cast<uint8_t>(length >> 3),
                        static_cast<uint8_t>((length & 7) << 5 | 0x1F), 0xFC};
  std::copy(h, h + 7, f.begin());
  return f;
}

// An EBML header holding EBMLVersion 1 and the DocType `docType`.
Bytes ebmlHeader(const std::string& docType) {
  Bytes body = {0x42, 0x86, 0x81, 0x01, 0x42, 0x82, static_cast<uint8_t>(0x80 | docType.size())};
  body.insert(body.end(), docType.begin(), docType.end());
  Bytes out = {0x1A, 0x45, 0xDF, 0xA3, static_cast<uint8_t>(0x80 | body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return zfix::concat({out, {0x18, 0x53, 0x80, 0x67, 0x01}});
}

Bytes id3v2Tag(size_t bodyBytes) {
  Bytes tag = {'I', 'D', '3', 4, 0, 0, static_cast<uint8_t>(bodyBytes >> 21 & 0x7F), static_cast<uint8_t>(bodyBytes >> 14 & 0x7F),
               static_cast<uint8_t>(bodyBytes >> 7 & 0x7F), static_cast<uint8_t>(bodyBytes & 0x7F)};
  tag.resize(10 + bodyBytes, 0);
  return tag;
}

// An AC-3 stream whose first frame holds, past its header, the first bytes of `other`.
Bytes ac3Holding(const Bytes& other) {
  Bytes first = zfix::makeFrame(0x14, 1);  // 48 kHz, 160 kbit/s: 640 bytes
  std::copy(other.begin(), other.begin() + std::min<size_t>(other.size(), 500), first.begin() + 100);
  zfix::setCheckWords(first);
  return zfix::concat({first, zfix::makeFrame(0x14, 2)});
}

struct Signature {
  const char* what;
  Bytes bytes;
  Container kind;
};

TEST(ContainerSignature, TellsTheKindFromTheFirstBytes) {
  zaltrin::ac3_crc_init();
  const std::vector<size_t> layer2 = {576, 576, 576};  // MPEG-1 Layer II, 192 kbit/s at 48 kHz
  const Bytes mp2 = frames({0xFF, 0xFD, 0xA4, 0x04}, layer2);  // with CRC
  const Bytes mp3 = frames({0xFF, 0xFB, 0x90, 0x64}, {417, 418, 417}, {false, true, false});  // 128 kbit/s at 44.1 kHz
  const Bytes ftypIsom = zfix::concat({text("\0\0\0\x18" "ftypisom\0\0\x02\0" "isomiso2"), text("\0\0\0\x08" "free")});
  const Signature cases[] = {
      {"ftyp isom", ftypIsom, Container::Mp4},
      {"ftyp qt", text("\0\0\0\x14" "ftypqt  \0\0\x02\0" "qt  "), Container::Mov},
      {"ftyp M4A", text("\0\0\0\x1c" "ftypM4A \0\0\x02\0" "M4A isommp42"), Container::M4a},
      {"ftyp of an odd size", text("\0\0\0\x13" "ftypisom\0\0\x02\0" "iso"), Container::None},
      {"mdat to the end of the file", text("\0\0\0\0" "mdat\x12\x34\x56\x78\0\0\0\0"), Container::Mov},
      {"wide, then mdat", text("\0\0\0\x08" "wide\0\x10\0\0" "mdat\0\0\0\0"), Container::Mov},
      {"free, then no box", text("\0\0\0\x08" "free\0\x10\0\0\x01\x02\x03\x04\0\0"), Container::None},
      {"skip of 4 GiB", text("\xFF\xFF\xFF\xF8" "skip\0\0\0\0\0\0\0\0"), Container::Mov},
      {"moov of 3 bytes", text("\0\0\0\x03" "moov\0\0\0\0\0\0\0\0"), Container::None},
      {"EBML, DocType matroska", ebmlHeader("matroska"), Container::Matroska},
      {"EBML, DocType webm", ebmlHeader("webm"), Container::WebM},
      {"MPEG-2 pack header", text("\0\0\x01\xBA\x44\0\x04\0\x04\x01\x01\x89\xC3\xF8"), Container::ProgramStream},
      {"MPEG-1 pack header", text("\0\0\x01\xBA\x21\0\x01\0\x01\x80\x1B\x91"), Container::ProgramStream},
      {"pack start code, wrong marker bits", text("\0\0\x01\xBA\x00\0\x01\0\x01\x80\x1B\x91"), Container::None},
      {"RIFF AVI", text("RIFF\x10\0\0\0" "AVI LIST"), Container::Avi},
      {"RIFF WAVE", text("RIFF\x24\0\0\0" "WAVEfmt "), Container::Wav},
      {"RF64 WAVE", text("RF64\xFF\xFF\xFF\xFF" "WAVEds64"), Container::Wav},
      {"FORM AIFF", text("FORM\0\0\x10\0" "AIFFCOMM"), Container::Aiff},
      {"FLV", text("FLV\x01\x05\0\0\0\x09\0\0\0\0"), Container::Flv},
      {"OggS", text("OggS\0\x02\0\0\0\0\0\0\0\0"), Container::Ogg},
      {"fLaC", text("fLaC\0\0\0\x22"), Container::Flac},
      {"MPEG-1 Layer I", frames({0xFF, 0xFF, 0xC4, 0x00}, {384, 384, 384}), Container::MpegAudioLayer1},
      {"MPEG-1 Layer II with CRC", mp2, Container::MpegAudioLayer2},
      {"MPEG-1 Layer III, padded", mp3, Container::MpegAudioLayer3},
      {"MPEG-2 Layer III", frames({0xFF, 0xF3, 0x84, 0xC4}, {192, 192, 192}), Container::MpegAudioLayer3},
      {"MPEG-2.5 Layer III", frames({0xFF, 0xE3, 0x48, 0xC4}, {288, 288, 288}), Container::MpegAudioLayer3},  // 32k at 8 kHz
      {"Layer III behind an ID3v2 tag", zfix::concat({id3v2Tag(1000), mp3}), Container::MpegAudioLayer3},
      {"ADTS", zfix::concat({adtsFrame(300), adtsFrame(280), adtsFrame(310)}), Container::Adts},
      // Sync words of MPEG audio that do not chain are no MPEG audio.
      {"one 0xFFF header, nothing at its length", frames({0xFF, 0xFD, 0xA4, 0x04}, {2000}), Container::None},
      {"a padding bit the frames do not follow", frames({0xFF, 0xFD, 0xA4, 0x04}, layer2, {false, true}), Container::None},
      {"two Layer II frames, then another layer",
       zfix::concat({frames({0xFF, 0xFD, 0xA4, 0x04}, {576, 576}), frames({0xFF, 0xFB, 0x90, 0x64}, {417})}), Container::None},
      {"a 0xFFF header of free format", frames({0xFF, 0xFD, 0x04, 0x04}, layer2), Container::None},
      {"ID3v2 tag, then AC-3", zfix::concat({id3v2Tag(20), zfix::makeFrame(0x14, 3), zfix::makeFrame(0x14, 4)}),
       Container::None},
      // An AC-3 stream keeps its kind whatever bytes its frames hold; so does a transport stream.
      {"AC-3 holding ftyp", ac3Holding(ftypIsom), Container::None},
      {"AC-3 holding MPEG audio", ac3Holding(mp2), Container::None},
      {"AC-3, byte-swapped, holding OggS", zfix::swab(ac3Holding(text("OggS\0\x02"))), Container::None},
      {"transport stream", frames({0x47, 0x40, 0x00, 0x10}, std::vector<size_t>(8, 188)), Container::None},
      {"empty", {}, Container::None},
  };
  for (const Signature& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zaltrin::containerOf(c.bytes.data(), c.bytes.size()), c.kind);
  }
}

// A tag longer than the bytes read first: the frames behind it are read where it ends.
TEST(ContainerSignature, FindsMpegAudioBehindALongID3v2Tag) {
  testutil::TempDir dir;
  const Bytes tagged = zfix::concat({id3v2Tag(200000), frames({0xFF, 0xFD, 0xA4, 0x04}, {576, 576, 576})});
  testutil::writeFile(dir.file("in"), tagged);
  const repair::OpenResult in = repair::openInputFile(dir.file("in").c_str());
  ASSERT_GE(in.fd, 0);
  EXPECT_EQ(zaltrin::inputContainer(in.fd), Container::MpegAudioLayer2);
  repair::closeFile(in.fd);
}

struct Input {
  const char* name;
  const char* ffmpegArgs;  // the output options and format; empty: written by the test
  Bytes bytes;
};

const Input kInputs[] = {
    {"ts", "-f lavfi -i testsrc=duration=0.2:size=64x48:rate=10 -f lavfi -i sine=duration=0.2 "
           "-c:v mpeg2video -c:a libmp3lame -f mpegts", {}},
    {"wav", "-f lavfi -i sine=frequency=440:duration=0.5 -ar 48000 -ac 2 -f wav", {}},
    {"mp3", "-f lavfi -i sine=frequency=440:duration=0.5 -ar 44100 -c:a libmp3lame -b:a 128k -f mp3", {}},
    {"empty", "", {}},
    {"one byte", "", {0x0B}},
};

struct Refusal {
  const char* input;
  std::vector<std::string> args;  // IN and OUT are added behind them (zaltrin) or between (quorvane)
  bool quorvane;
  std::string message;            // the last line, behind the file name
};

std::string lastLine(const std::string& out) {
  std::string text = out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text.substr(text.find_last_of('\n') + 1);
}

TEST(WrongInput, IsRefusedAndTheOldOutputKept) {
  REQUIRE_TOOLS(testutil::kFfmpeg);
  // A transport stream whose audio is MPEG-1 Layer III: no track to repair in place. WAV
  // and MP3 files are refused by zaltrin as containers (below).
  const std::string ts = " is a transport stream with no AC-3 or MP2 track: nothing to repair";
  const std::string noFrame = " holds no AC-3 frame: nothing to repair";
  const std::string noIntact = " holds no intact AC-3 frame: nothing to decide the repair from";
  const std::string noPacket = " holds no packet of 188 bytes that begins with the sync byte 0x47: nothing written";
  const Refusal refusals[] = {
      {"ts", {}, false, ts},
      {"ts", {"--robust"}, false, ts},
      {"empty", {}, false, noFrame},
      {"empty", {"--robust"}, false, noIntact},
      {"one byte", {}, false, noFrame},
      {"one byte", {"--robust"}, false, noIntact},
      // Audio has 0x47 bytes with 188 bytes behind them: the classic loop writes those as
      // packets; the robust one locks only on sync bytes that repeat at the packet length.
      {"wav", {"--robust"}, true, noPacket},
      {"mp3", {"--robust"}, true, noPacket},
      {"empty", {}, true, noPacket},
      {"empty", {"--robust"}, true, noPacket},
      {"one byte", {}, true, noPacket},
      {"one byte", {"--robust"}, true, noPacket},
  };
  testutil::TempDir dir;
  for (const Input& in : kInputs) {
    const std::string path = dir.file(in.name);
    if (in.ffmpegArgs[0] != '\0') {
      std::string log;
      ASSERT_EQ(testutil::shell(std::string("ffmpeg -nostdin -loglevel error -y ") + in.ffmpegArgs + " '" + path + "'", &log), 0)
          << log;
    } else {
      testutil::writeFile(path, in.bytes);
    }
  }
  const Bytes old = {'o', 'l', 'd'};
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(std::string(r.quorvane ? "quorvane " : "zaltrin ") + (r.args.empty() ? "" : r.args[0] + " ") + r.input);
    const std::string out = dir.file("out");
    testutil::writeFile(out, old);
    std::vector<std::string> args = r.args;
    args.push_back(dir.file(r.input));
    args.push_back(out);
    if (r.quorvane) args.push_back("188");
    const testutil::RunResult run = testutil::run(r.quorvane ? QUORVANE_EXE : ZALTRIN_EXE, args);
    EXPECT_EQ(lastLine(run.out), dir.file(r.input) + r.message);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(testutil::readFile(out), old);
  }
}

// Containers and audio files of other formats are refused by zaltrin in both modes, whatever
// AC-3 sync words their bytes hold, with their kind named: 1-second files made by ffmpeg.
struct MadeFile {
  const char* name;
  const char* ffmpegArgs;  // behind the inputs: the codecs and the format
  const char* kind;        // as the message names it
  bool holdsTracks;        // the message tells how to take the AC-3 track out
};

TEST(WrongInput, ContainersAndOtherAudioFormatsAreRefusedByName) {
  REQUIRE_TOOLS(testutil::kFfmpeg);
  const MadeFile files[] = {
      {"ac3.mp4", "-c:v mpeg4 -c:a copy -f mp4", "an MP4 file (ISO base media)", true},
      {"aac.mp4", "-c:v mpeg4 -c:a aac -f mp4", "an MP4 file (ISO base media)", true},
      {"ac3.mov", "-c:v mpeg4 -c:a copy -f mov", "a QuickTime movie (MOV, ISO base media)", true},
      {"aac.mov", "-c:v mpeg4 -c:a aac -f mov", "a QuickTime movie (MOV, ISO base media)", true},
      {"ac3.mkv", "-c:v mpeg4 -c:a copy -f matroska", "a Matroska file (MKV)", true},
      {"opus.webm", "-c:v libvpx -c:a libopus -f webm", "a WebM file (Matroska)", true},
      {"ac3.vob", "-c:v mpeg2video -c:a copy -f vob", "an MPEG program stream (MPG, VOB)", true},
      {"ac3.mpg", "-c:v mpeg2video -c:a copy -f mpeg", "an MPEG program stream (MPG, VOB)", true},
      {"ac3.avi", "-c:v mpeg4 -c:a copy -f avi", "an AVI file", true},
      {"pcm.wav", "-vn -c:a pcm_s16le -f wav", "a WAV file", true},
      {"mp3.flv", "-c:v flv -c:a libmp3lame -f flv", "an FLV file", true},
      {"vorbis.ogg", "-vn -c:a libvorbis -f ogg", "an Ogg file", true},
      // MPEG-1 Layer II is repaired; Layer II at the lower sampling frequencies is not.
      {"lsf.mp2", "-vn -ar 24000 -c:a mp2 -f mp2", "an MPEG audio Layer II file (MP2)", false},
      {"lame.mp3", "-vn -c:a libmp3lame -f mp3", "an MPEG audio Layer III file (MP3)", false},
  };
  testutil::TempDir dir;
  // The AC-3 track that `-c:a copy` puts in: 1 second at 48 kHz, 192 kbit/s.
  const std::string ac3 = dir.file("track.ac3");
  std::string log;
  ASSERT_EQ(testutil::shell("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=1:sample_rate=48000 "
                            "-ac 2 -c:a ac3 -b:a 192k '" + ac3 + "'", &log),
            0)
      << log;
  const Bytes old = {'o', 'l', 'd'};
  for (const MadeFile& f : files) {
    const std::string in = dir.file(f.name);
    ASSERT_EQ(testutil::shell("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=duration=1:size=64x48:rate=10 -i '" +
                                  ac3 + "' " + f.ffmpegArgs + " '" + in + "'", &log),
              0)
        << f.name << ": " << log;
    const std::string said = in + " is " + f.kind + ", not an AC-3 stream: " +
                             (f.holdsTracks ? "take its AC-3 track out first, for instance with ffmpeg -i " + in +
                                                  " -map 0:a:0 -c copy OUT.ac3"
                                            : std::string("nothing to repair"));
    for (const bool robust : {false, true}) {
      SCOPED_TRACE(std::string(f.name) + (robust ? " --robust" : ""));
      const std::string out = dir.file("out.ac3");
      testutil::writeFile(out, old);
      std::vector<std::string> args = {in, out};
      if (robust) args.insert(args.begin(), "--robust");
      const testutil::RunResult run = testutil::run(ZALTRIN_EXE, args);
      EXPECT_EQ(run.out, "Zaltrin v0.1\n" + said + "\n");
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(testutil::readFile(out), old);
    }
  }
}

}  // namespace
