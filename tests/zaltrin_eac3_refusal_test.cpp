// E-AC-3 is refused before the output is touched, in either byte order: an existing output
// keeps its bytes and a new one is not made. A damaged AC-3 frame whose byte 5 reads as an
// E-AC-3 bsid is repaired, not refused.
#include <gtest/gtest.h>

#include <string>

#include "test_util.hpp"
#include "zaltrin_fixtures.hpp"
#include "zaltrin_program.hpp"

using zfix::Bytes;
using zprog::kBanner;
using zprog::kExe;

namespace {

TEST(Eac3Refusal, BeforeTheOutputIsTouched) {
  const Bytes existing = {'o', 'l', 'd'};
  for (const char* name : {"eac3_stereo.eac3", "eac3_surround.eac3", "ac3_then_eac3.ac3"}) {
    for (const bool swapped : {false, true}) {
      SCOPED_TRACE(std::string(name) + (swapped ? " swapped" : ""));
      testutil::TempDir dir;
      testutil::writeFile(dir.file("in.ac3"), swapped ? zfix::swab(zprog::fixture(name)) : zprog::fixture(name));
      testutil::writeFile(dir.file("out.ac3"), existing);
      auto r = testutil::run(kExe, {"in.ac3", "out.ac3"}, dir.path());
      EXPECT_EQ(r.out, kBanner + "in.ac3 holds E-AC-3, which zaltrin does not repair\n");
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(testutil::readFile(dir.file("out.ac3")), existing);
      r = testutil::run(kExe, {"in.ac3", "new.ac3"}, dir.path());
      EXPECT_EQ(r.status, 1);
      EXPECT_FALSE(testutil::fileExists(dir.file("new.ac3")));
    }
  }
}

TEST(Eac3Refusal, ADamagedAC3FrameWithBsid16IsRepairedNotRefused) {
  Bytes input = zprog::fixture("stereo48_96k.ac3");
  input[5 * 384 + 5] = 16 << 3;  // frame 6
  const zprog::Outcome o = zprog::repairFile(input);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, kBanner + "Replacing Frame 6 (192ms) with silence\n");
}

}  // namespace
