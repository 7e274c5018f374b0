// zaltrin: repairs an AC-3 elementary stream. Damaged frames become silence of the same bit
// rate, frames below the stream's peak frame size are grown to it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "crc.hpp"
#include "repair.hpp"
#include "version.hpp"

namespace {

constexpr int kExitCompleted = 0;
constexpr int kExitFileError = 1;
constexpr int kExitUsage = 2;

// Large stdio buffers: the reader takes single bytes and one block per frame from them.
// Writes stay at 256 KiB: writes of 1 MiB or more into fresh page cache cost about twice as
// much on the virtual machines we measured (bench/run.sh).
constexpr size_t kStreamBufferBytes = 1 << 20;
constexpr size_t kOutputBufferBytes = 1 << 18;
char inputBuffer[kStreamBufferBytes];
char outputBuffer[kOutputBufferBytes];

// A descriptor 0, 1 or 2 that came closed would be the next file opened, and the output
// would then take in the messages: /dev/null takes each such place first.
void fillClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

// True when `path` names the file open as descriptor `fd` (same device and inode, links
// included).
bool sameFile(int fd, const char* path) {
  struct stat open {};
  struct stat named {};
  return fstat(fd, &open) == 0 && stat(path, &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

void printUsage(FILE* messages, const char* program) {
  std::fprintf(messages, "Syntax: %s <input ac3> <output ac3>\n", program);
}

// -h and --help: the usage line, one line per option, then the licence.
void printHelp(FILE* messages, const char* program) {
  printUsage(messages, program);
  std::fprintf(messages,
               "  --robust  decide from intact frames only, restore lost sync words and fill lost frames "
               "(for broadcast recordings)\n");
  std::fprintf(messages, "  --version  print the program's name and version, and exit\n");
  std::fprintf(messages, "Free software under the MIT licence, copyright the broadcast-repair authors\n");
}

int fail(FILE* messages, const char* what, const char* path, int error) {
  std::fprintf(messages, "Could not %s %s: %s\n", what, path, std::strerror(error));
  return kExitFileError;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zaltrin;
  fillClosedStandardDescriptors();
  // A closed pipe or an exceeded file size limit is a write error like any other: reported,
  // status 1, instead of a run killed half-written.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // When the output is standard output's own file (/dev/stdout, a pipe), the messages go to
  // standard error so that the output holds the stream alone. The output is the last argument.
  FILE* messages = argc >= 3 && sameFile(STDOUT_FILENO, argv[argc - 1]) ? stderr : stdout;

  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("zaltrin %s\n", kProjectVersion);
    return kExitCompleted;
  }
  std::fprintf(messages, "Zaltrin v0.1\n");
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    printHelp(messages, argv[0]);
    return kExitCompleted;
  }
  // Options come in front of the two file names, which are always the last two arguments.
  RepairOptions options;
  int names = 1;
  for (; names < argc && std::strcmp(argv[names], "--robust") == 0; ++names) options.robust = true;
  if (argc - names > 2 && argv[names][0] == '-') {
    std::fprintf(messages, "Unknown option: %s\n", argv[names]);
    printUsage(messages, argv[0]);
    return kExitUsage;
  }
  if (argc - names != 2) {
    printUsage(messages, argc > 0 ? argv[0] : "zaltrin");
    return kExitUsage;
  }
  const char* inPath = argv[names];
  const char* outPath = argv[names + 1];
  ac3_crc_init();

  FILE* in = std::fopen(inPath, "rb");
  if (!in) {
    std::fprintf(messages, "Could not open %s for reading \n\n", inPath);
    return kExitFileError;
  }
  std::setvbuf(in, inputBuffer, _IOFBF, sizeof inputBuffer);
  // Everything that only reads comes before the output is created or emptied: writing over
  // the input would destroy it, an input that cannot be rewound cannot have its second pass,
  // and an input that cannot be read or holds E-AC-3 must leave an existing output alone.
  // So when both files fail, only the input's message is printed.
  if (sameFile(fileno(in), outPath)) {
    std::fprintf(messages, "Input and output are the same file: %s\n", outPath);
    std::fclose(in);
    return kExitFileError;
  }
  if (fseeko(in, 0, SEEK_SET) != 0) {
    const int error = errno;
    std::fclose(in);
    return fail(messages, "rewind", inPath, error);
  }
  Progress progress = progressOnTerminal(fileno(in), repairPasses(options));
  options.progress = &progress;
  const RepairPlan plan = planRepair(in, options);
  if (plan.verdict != InputVerdict::Repairable) {
    progressEnd(&progress);
    std::fclose(in);
    switch (plan.verdict) {
      case InputVerdict::HoldsEac3:
        std::fprintf(messages, "%s holds E-AC-3, which zaltrin does not repair\n", inPath);
        return kExitFileError;
      case InputVerdict::RewindError:
        return fail(messages, "rewind", inPath, plan.error);
      default:
        return fail(messages, "read", inPath, plan.error);
    }
  }

  FILE* out = std::fopen(outPath, "wb");
  if (!out) {
    progressEnd(&progress);
    std::fprintf(messages, "Could not open %s for writing \n\n", outPath);
    std::fclose(in);
    return kExitFileError;
  }
  std::setvbuf(out, outputBuffer, _IOFBF, sizeof outputBuffer);

  const RepairStatus repaired = runRepair(in, out, plan, messages);
  progressEnd(&progress);
  int status = kExitCompleted;
  switch (repaired) {
    case RepairStatus::Completed:
      break;
    case RepairStatus::ReadError:
      status = fail(messages, "read", inPath, errno);
      break;
    case RepairStatus::WriteError:
      status = fail(messages, "write", outPath, errno);
      break;
  }
  std::fclose(in);
  // A full disk often shows only when the last buffer is flushed or the file is closed.
  if (std::fflush(out) != 0 && status == kExitCompleted) status = fail(messages, "write", outPath, errno);
  if (std::fclose(out) != 0 && status == kExitCompleted) status = fail(messages, "write", outPath, errno);
  return status;
}
