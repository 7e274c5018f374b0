// End to end: files that hold nothing either tool can repair, made by ffmpeg where they are
// real media (a transport stream without AC-3, a WAV file, an MP3), and an empty and a 1-byte file, are
// refused with status 1 and a message naming the file and what it holds; an old output stays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.hpp"

namespace {

using testutil::Bytes;

struct Input {
  const char* name;
  const char* ffmpegArgs;  // the output options and format; empty: written by the test
  Bytes bytes;
};

const Input kInputs[] = {
    {"ts", "-f lavfi -i testsrc=duration=0.2:size=64x48:rate=10 -f lavfi -i sine=duration=0.2 "
           "-c:v mpeg2video -c:a mp2 -f mpegts", {}},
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
  // A transport stream whose audio is MPEG-1 Layer II: no AC-3 track to repair in place.
  const std::string ts = " is a transport stream with no AC-3 track: nothing to repair";
  const std::string noFrame = " holds no AC-3 frame: nothing to repair";
  const std::string noIntact = " holds no intact AC-3 frame: nothing to decide the repair from";
  const std::string noPacket = " holds no packet of 188 bytes that begins with the sync byte 0x47: nothing written";
  const Refusal refusals[] = {
      {"ts", {}, false, ts},
      {"ts", {"--robust"}, false, ts},
      {"wav", {}, false, noFrame},
      {"wav", {"--robust"}, false, noIntact},
      {"mp3", {}, false, noFrame},
      {"mp3", {"--robust"}, false, noIntact},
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

}  // namespace
