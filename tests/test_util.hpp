// Helpers for the end-to-end tests: a private temporary directory, whole-file
// reads and writes, and running a built executable with its standard output
// captured and its exit status returned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testutil {

using Bytes = std::vector<uint8_t>;

// A fresh directory under TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

bool fileExists(const std::string& path);
// The names in directory `dir`, sorted, joined by spaces: what a run left there.
std::string namesIn(const std::string& dir);
Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& data);

struct RunResult {
  std::string out;  // everything the program wrote to standard output
  int status = -1;  // exit status, or -1 when it did not exit normally (a signal)
};

// In a forked child: changes to `cwd` when given and replaces the process with `exe` (argv[0]
// `argv0`, or `exe` when empty); exits with status 127 when either fails. Never returns.
[[noreturn]] void execInChild(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
                              const std::string& argv0);

// Runs `exe` with `args` (argv[0] is `argv0`, or `exe` when empty), standard input
// from /dev/null and standard error discarded; the working directory is `cwd` when given.
RunResult run(const std::string& exe, const std::vector<std::string>& args,
              const std::string& cwd = "", const std::string& argv0 = "");

// True when `tool` (for instance "ffmpeg") is found on PATH.
bool haveTool(const std::string& tool);

// What a test runs outside the project: a program on PATH, or a GStreamer element, each with
// the Debian package that brings it.
struct ExternalTool {
  const char* name;     // the program, the element given to gst-inspect-1.0, or the Python module
  const char* package;  // what to install
  bool gstElement = false;
  bool pythonModule = false;  // imported by python3 on PATH or by /usr/bin/python3
};

// Empty when every one of `tools` is there; else one line naming each missing tool and the
// package to install.
std::string missingTools(const std::vector<ExternalTool>& tools);

// True when REPAIR_REQUIRE_TOOLS is set and not empty: a missing tool then fails the test
// instead of skipping it, so that a run without a decoder cannot pass unnoticed.
bool toolsRequired();

// The programs and elements of the decoding checks.
extern const std::vector<ExternalTool> kFfmpeg;
extern const std::vector<ExternalTool> kFfprobe;
extern const std::vector<ExternalTool> kGstreamerA52dec;  // filesrc ! ac3parse ! a52dec ! filesink
extern const std::vector<ExternalTool> kAudibleDamage;    // bench/audible_damage.py: ffmpeg, python3, numpy

// Runs a shell command line, returns its exit status and puts its combined output in *out.
int shell(const std::string& command, std::string* out);

}  // namespace testutil

// Skips the test when a tool of `tools` is missing, naming the package to install; fails it
// with the same message where toolsRequired().
#define REQUIRE_TOOLS(tools)                                 \
  do {                                                       \
    const std::string missing_ = testutil::missingTools(tools); \
    if (!missing_.empty()) {                                 \
      if (testutil::toolsRequired()) FAIL() << missing_;     \
      GTEST_SKIP() << missing_;                              \
    }                                                        \
  } while (0)
