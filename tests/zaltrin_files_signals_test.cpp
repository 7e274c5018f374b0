// Files, signals and standard descriptors, end to end: an input that cannot be read leaves an
// existing output alone, a closed pipe or a file size limit is a write error with its reason,
// messages lost to a closed pipe leave the output whole, and closed standard descriptors or
// standard output as the output break no run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "test_util.hpp"
#include "zaltrin_fixtures.hpp"
#include "zaltrin_program.hpp"

using zfix::Bytes;
using zfix::makeFrame;
using zprog::kBanner;
using zprog::kExe;
using zprog::text;

namespace {

TEST(FilesSignalsDescriptors, AnInputThatCannotBeReadLeavesAnExistingOutputAlone) {
  testutil::TempDir dir;
  mkdir(dir.file("adir").c_str(), 0700);
  const Bytes existing = {'o', 'l', 'd'};
  testutil::writeFile(dir.file("out.ac3"), existing);
  auto r = testutil::run(kExe, {"adir", "out.ac3"}, dir.path());
  EXPECT_EQ(r.out, kBanner + "Could not read adir: Is a directory\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testutil::readFile(dir.file("out.ac3")), existing);
  // Both fail: the input's message alone, the output is never opened.
  r = testutil::run(kExe, {"adir", "no/such/dir/out.ac3"}, dir.path());
  EXPECT_EQ(r.out, kBanner + "Could not read adir: Is a directory\n");
  EXPECT_EQ(r.status, 1);
}

// Shell runs: `in.ac3` in `dir`, the normal run's output and messages beside them.
struct ShellRun {
  testutil::TempDir dir;
  Bytes normalOutput;
  std::string normalMessages;
  explicit ShellRun(const Bytes& input) {
    testutil::writeFile(dir.file("in.ac3"), input);
    const auto r = testutil::run(kExe, {"in.ac3", "normal.ac3"}, dir.path());
    normalOutput = testutil::readFile(dir.file("normal.ac3"));
    normalMessages = r.out;
  }
  int sh(const std::string& command) {
    std::string ignored;
    return testutil::shell("cd " + dir.path() + " && " + command, &ignored);
  }
  Bytes file(const std::string& name) { return testutil::readFile(dir.file(name)); }
  std::string status(const std::string& name) { return text(file(name)); }
};

Bytes repeated(const Bytes& b, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(FilesSignalsDescriptors, AClosedPipeOrAFileSizeLimitIsAWriteError) {
  ShellRun run(repeated(zprog::fixture("surround48_448k.ac3"), 30));  // 1.3 MB, more than a pipe holds
  run.sh("{ " + kExe + " in.ac3 /dev/stdout 2>err.txt; echo $? >status.txt; } | head -c 1 >/dev/null");
  EXPECT_EQ(run.status("status.txt"), "1\n");
  EXPECT_EQ(text(run.file("err.txt")),
            kBanner + "Could not write /dev/stdout: Broken pipe\nzaltrin: /dev/stdout: Broken pipe\n");

  run.sh("sh -c 'ulimit -f 8; exec " + kExe + " in.ac3 limited.ac3' >msg.txt 2>err.txt; echo $? >status.txt");
  EXPECT_EQ(run.status("status.txt"), "1\n");
  EXPECT_EQ(text(run.file("msg.txt")), kBanner + "Could not write limited.ac3: File too large\n");
  EXPECT_EQ(text(run.file("err.txt")), "zaltrin: limited.ac3: File too large\n");
}

TEST(FilesSignalsDescriptors, MessagesLostToAClosedPipeLeaveTheOutputWhole) {
  // 3000 damaged frames: more messages than a pipe holds, read by `head -n 1`.
  Bytes input;
  for (uint32_t i = 0; i < 3000; ++i) {
    const Bytes f = zfix::damaged(makeFrame(0x10, i));
    input.insert(input.end(), f.begin(), f.end());
  }
  ShellRun run(input);
  run.sh("{ " + kExe + " in.ac3 out.ac3; echo $? >status.txt; } | head -n 1 >first.txt");
  EXPECT_EQ(run.status("status.txt"), "0\n");
  EXPECT_EQ(run.status("first.txt"), kBanner);
  EXPECT_TRUE(run.file("out.ac3") == run.normalOutput);
}

TEST(FilesSignalsDescriptors, StandardDescriptorsAndStandardOutputAsTheOutput) {
  ShellRun run(zprog::fixture("sample_damaged.ac3"));
  ASSERT_NE(run.normalMessages, kBanner);
  const struct {
    const char* name;
    std::string command;  // writes got.ac3, and err.txt where the messages go to standard error
    bool messagesOnStderr;
  } cases[] = {
      {"0, 1 and 2 closed", kExe + " in.ac3 got.ac3 <&- >&- 2>&-", false},
      {"1 closed", kExe + " in.ac3 got.ac3 >&-", false},
      {"/dev/stdout into a file", kExe + " in.ac3 /dev/stdout >got.ac3 2>err.txt", true},
      {"/dev/stdout into a pipe", kExe + " in.ac3 /dev/stdout 2>err.txt | cat >got.ac3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run.sh(c.command), 0);
    EXPECT_TRUE(run.file("got.ac3") == run.normalOutput);
    if (c.messagesOnStderr) {
      EXPECT_EQ(text(run.file("err.txt")), run.normalMessages);
    }
  }
}

}  // namespace
