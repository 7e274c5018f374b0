// Files, signals and standard descriptors, end to end: an input that cannot be read leaves an
// existing output alone, a closed pipe or a file size limit is a write error with its reason,
// messages lost to a closed pipe leave the output whole, and closed standard descriptors or
// standard output as the output break no run; an input that is a pipe is copied to a file of
// its own, which is gone when the run ends, however it ends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// quorvane realigning into zaltrin through a pipe gives what the two steps through a file give.
TEST(PipeInput, QuorvaneIntoZaltrinEqualsTheTwoStepRun) {
  // A transport stream with a lost packet, its packets shifted by 5 stray bytes at packet 50:
  // zaltrin refuses it until quorvane has realigned it.
  const Bytes ts = zprog::fixture("ts_ac3_atsc_drop1.ts");
  Bytes unaligned(ts.begin(), ts.begin() + 188 * 50);
  unaligned.insert(unaligned.end(), 5, 0x00);
  unaligned.insert(unaligned.end(), ts.begin() + 188 * 50, ts.end());
  testutil::TempDir dir;
  testutil::writeFile(dir.file("in.ts"), unaligned);
  const std::string quorvane = QUORVANE_EXE;
  std::string ignored;
  const auto sh = [&](const std::string& command) { return testutil::shell("cd " + dir.path() + " && " + command, &ignored); };
  ASSERT_EQ(sh(quorvane + " --robust in.ts aligned.ts auto >/dev/null && " + kExe + " --robust aligned.ts two.ts >two.txt"),
            0);
  ASSERT_EQ(sh(quorvane + " --robust in.ts - auto 2>/dev/null | " + kExe + " --robust - piped.ts >piped.txt"), 0);
  EXPECT_TRUE(testutil::readFile(dir.file("piped.ts")) == testutil::readFile(dir.file("two.ts")));
  const std::string two = text(testutil::readFile(dir.file("two.txt")));
  EXPECT_EQ(text(testutil::readFile(dir.file("piped.txt"))), two);
  EXPECT_NE(two.find("replaced with the frame at"), std::string::npos) << two;
  EXPECT_EQ(testutil::namesIn(dir.path()), "aligned.ts in.ts piped.ts piped.txt two.ts two.txt");
}

// A tmpfs of 64 KiB mounted at `dir` while it lives (root only: `ok` false elsewhere).
struct SmallFileSystem {
  std::string dir;
  bool ok;
  explicit SmallFileSystem(const std::string& at) : dir(at) {
    mkdir(dir.c_str(), 0755);
    ok = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~SmallFileSystem() {
    if (ok) umount(dir.c_str());
  }
};

TEST(PipeInput, AFullDiskWhileCopyingFailsWithItsReasonAndLeavesNothing) {
  ShellRun run(repeated(zprog::fixture("stereo48_192k.ac3"), 8));  // 144 KiB
  SmallFileSystem small(run.dir.file("small"));
  if (!small.ok) GTEST_SKIP() << "mounting a tmpfs needs root (CAP_SYS_ADMIN)";
  const struct {
    const char* name;
    std::string command;
  } cases[] = {
      {"beside OUT", "cat in.ac3 | " + kExe + " - small/out.ac3 >out.txt 2>err.txt"},
      {"in TMPDIR, OUT standard output", "cat in.ac3 | TMPDIR=small " + kExe + " - - >out.txt 2>err.txt"},
      {"in TMPDIR, --check", "cat in.ac3 | TMPDIR=small " + kExe + " --check - >out.txt 2>err.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run.sh(c.command), 1);
    const std::string line = "Could not copy - to a temporary file in small: No space left on device\n";
    const std::string reason = "zaltrin: small: No space left on device\n";
    const std::string out = text(run.file("out.txt")), err = text(run.file("err.txt"));
    EXPECT_EQ(out + err, kBanner + line + reason);
    EXPECT_EQ(testutil::namesIn(small.dir), "");
  }
}

// A signal while the pipe is being copied ends the run by that signal, and nothing is left:
// no copy beside OUT or in TMPDIR, no output, no report.
TEST(PipeInput, ASignalDuringTheCopyLeavesNothing) {
  const Bytes input = repeated(zprog::fixture("stereo48_192k.ac3"), 16);  // 288 KiB, more than a pipe holds
  for (const int signal : {SIGTERM, SIGINT, SIGQUIT, SIGUSR1}) {
    for (const bool toStdout : {false, true}) {
      SCOPED_TRACE(std::string(strsignal(signal)) + (toStdout ? ", OUT standard output" : ", OUT a file"));
      testutil::TempDir dir;
      mkdir(dir.file("tmp").c_str(), 0700);
      ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        setenv("TMPDIR", dir.file("tmp").c_str(), 1);
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        testutil::execInChild(kExe, {"--json", "report.json", "fifo", toStdout ? "-" : "out.ac3"}, dir.path(),
                              "zaltrin");
      }
      // Written whole only once zaltrin has read most of it: then it is copying.
      const int fifo = open(dir.file("fifo").c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fifo, 0);
      ASSERT_EQ(write(fifo, input.data(), input.size()), static_cast<ssize_t>(input.size()));
      kill(pid, signal);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      close(fifo);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
      EXPECT_EQ(testutil::namesIn(dir.path()), "fifo tmp");
      EXPECT_EQ(testutil::namesIn(dir.file("tmp")), "");
    }
  }
}

}  // namespace
