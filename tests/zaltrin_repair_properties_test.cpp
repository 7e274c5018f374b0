// The properties every repair must have (fuzz/zaltrin_properties.hpp, which the fuzz target
// checks), run as regular tests: over the committed seeds and the inputs the fuzzer found
// (tests/data/fuzz_findings/zaltrin_*), in the default mode and with --robust, and against
// outputs broken on purpose, so that the check is known to see what it is there for.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "zaltrin_fixtures.hpp"
#include "zaltrin_properties.hpp"
#include "zaltrin_runs.hpp"

namespace {

using testutil::Bytes;
using zfix::setCheckWords;

struct MemoryRun {
  bool eac3 = false;  // taken by the E-AC-3 repair
  Bytes output;
};

// The run as the program makes it, through the library on memory files.
MemoryRun repairInMemory(const Bytes& input, bool robust = false,
                         const zaltrin::PassShape& shape = zaltrin::passShapeForMachine()) {
  zaltrin::RepairOptions options;
  options.robust = robust;
  options.shape = shape;
  const zruns::LibraryRun r = zruns::libraryRepair(input, options);
  EXPECT_EQ(r.plan.verdict, zaltrin::InputVerdict::Repairable);
  MemoryRun run;
  run.eac3 = r.plan.holdsEac3;
  EXPECT_EQ(r.result.status, zaltrin::RepairStatus::Completed);
  run.output = r.output;
  return run;
}

std::string check(const Bytes& input, const MemoryRun& run, bool robust = false) {
  return zaltrin_properties::checkRun(input.data(), input.size(), robust, run.eac3, run.output.data(),
                                      run.output.size());
}

// The files in `dir` whose names begin with `prefix`, sorted.
std::vector<std::string> filesIn(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name[0] != '.' && name.rfind(prefix, 0) == 0) names.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Bytes seed(const std::string& name) { return testutil::readFile(std::string(FUZZ_CORPUS_DIR) + "/zaltrin/" + name); }

TEST(RepairProperties, HoldForEverySeedAndFinding) {
  std::vector<std::string> files = filesIn(std::string(FUZZ_CORPUS_DIR) + "/zaltrin", "");
  const std::vector<std::string> findings = filesIn(std::string(TEST_DATA_DIR) + "/fuzz_findings", "zaltrin_");
  ASSERT_GE(files.size(), 10u);
  files.insert(files.end(), findings.begin(), findings.end());
  // In the shapes of the passes, but for blocks of two bytes handed to reader threads, which
  // take long for little more.
  std::vector<zaltrin::PassShape> shapes;
  for (const zaltrin::PassShape& shape : zruns::everyShape())
    if (shape.blockBytes > 2 || shape.readers == 0) shapes.push_back(shape);
  for (const std::string& file : files) {
    const Bytes input = testutil::readFile(file);
    for (const zaltrin::PassShape& shape : shapes) {
      const std::string where = file + " with " + std::to_string(shape.readers) + " readers, blocks of " +
                                std::to_string(shape.blockBytes);
      EXPECT_EQ(check(input, repairInMemory(input, false, shape)), "") << where;
      EXPECT_EQ(check(input, repairInMemory(input, true, shape), true), "") << where << ", --robust";
    }
  }
}

// A damaged header of another sample rate with the highest code, behind frames too short for
// a silence body: it became the peak, and every frame in front of it was grown with its
// byte 4 and failed its check words. The frames keep their own size and rate now.
TEST(RepairProperties, PeakOfAnotherSampleRateGrowsNoFrame) {
  Bytes input = seed("mono48_32k");  // four 128-byte frames, 48 kHz, code 0
  ASSERT_EQ(input.size(), 512u);
  input[3 * 128 + 4] = 0x64;  // 44.1 kHz, code 36: cut short by the end of the input
  const MemoryRun run = repairInMemory(input);
  EXPECT_EQ(check(input, run), "");
  ASSERT_GE(run.output.size(), 3u * 128);
  EXPECT_TRUE(std::equal(input.begin(), input.begin() + 3 * 128, run.output.begin()));
}

// The check itself: an output broken in each of these ways is reported.
TEST(RepairProperties, TheCheckSeesBrokenOutputs) {
  const Bytes input = seed("stereo48_128k_to_192k");  // two 512-byte frames, two of 768
  const MemoryRun good = repairInMemory(input);
  ASSERT_EQ(check(input, good), "");
  ASSERT_EQ(good.output.size(), 4u * 768);  // the two 128 kbit/s frames grown
  struct Case {
    const char* name;
    void (*breakIt)(Bytes&);
    const char* reported;
  };
  const Case cases[] = {
      {"audio byte of a kept frame", [](Bytes& o) { o[3 * 768 + 100] ^= 1; }, "check words fail"},
      {"audio byte of a grown frame, check words made good",
       [](Bytes& o) {
         Bytes f(o.begin(), o.begin() + 768);
         f[100] ^= 1;
         setCheckWords(f);
         std::copy(f.begin(), f.end(), o.begin());
       },
       "patched frame moved stream bits"},
      {"last frame missing", [](Bytes& o) { o.resize(3 * 768); }, "no sync word and header"},
      {"byte behind the last frame", [](Bytes& o) { o.push_back(0); }, "bytes behind the last"},
      {"grown frame labelled 32 kHz, check words made good",
       [](Bytes& o) {
         Bytes f(o.begin(), o.begin() + 768);
         f[4] = 0x80 | 0x10;  // 32 kHz, code 16: 384 words
         setCheckWords(f);
         o.erase(o.begin(), o.begin() + 768);
         o.insert(o.begin(), f.begin(), f.end());
       },
       "another sample rate"},
      {"kept frame at the peak's code patched",
       [](Bytes& o) {
         Bytes f(o.begin() + 3 * 768, o.end());
         f[4] = 0x15;  // the other 192 kbit/s code: same length at 48 kHz
         setCheckWords(f);
         std::copy(f.begin(), f.end(), o.begin() + 3 * 768);
       },
       "peak's code not written as it came"},
  };
  for (const Case& c : cases) {
    MemoryRun broken = good;
    c.breakIt(broken.output);
    EXPECT_NE(check(input, broken).find(c.reported), std::string::npos) << c.name << ": " << check(input, broken);
  }
  MemoryRun eac3 = good;
  eac3.eac3 = true;
  EXPECT_NE(check(input, eac3), "");
}

// With --robust every output frame must pass its check words and every intact frame of the
// input must come out.
TEST(RepairProperties, TheCheckSeesBrokenRobustOutputs) {
  const Bytes input = seed("damaged_middle");  // three 768-byte frames, the second damaged
  const MemoryRun good = repairInMemory(input, true);
  ASSERT_EQ(check(input, good, true), "");
  ASSERT_EQ(good.output.size(), 3u * 768);
  MemoryRun flipped = good;
  flipped.output[768 + 300] ^= 0x10;  // inside the silence frame
  EXPECT_NE(check(input, flipped, true).find("check words fail"), std::string::npos);
  MemoryRun lost = good;
  lost.output.resize(2 * 768);  // the last intact frame missing
  EXPECT_NE(check(input, lost, true).find("intact frame missing"), std::string::npos);
}

// Swapped byte order: checked with the pairs exchanged back, so the same faults are seen.
TEST(RepairProperties, TheCheckSeesBrokenSwappedOutputs) {
  const Bytes input = seed("stereo48_192k_swapped");
  const MemoryRun good = repairInMemory(input);
  ASSERT_EQ(check(input, good), "");
  ASSERT_EQ(good.output, input);
  MemoryRun broken = good;
  std::swap(broken.output[0], broken.output[1]);  // one frame in normal order
  EXPECT_NE(check(input, broken), "");
}

}  // namespace
