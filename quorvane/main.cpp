// quorvane: restores the packet alignment of an MPEG-2 transport stream file and
// writes it out as 188-byte packets. Command line, opening the files and messages;
// the packet loop, with the classic and the --robust policy, is in resync.cpp.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fd.hpp"
#include "output.hpp"
#include "progress.hpp"
#include "resync.hpp"
#include "packet_length.hpp"
#include "stream.hpp"
#include "version.hpp"

namespace {

constexpr int kExitCompleted = 0;
constexpr int kExitFileError = 1;  // a file cannot be opened, read or written
constexpr int kExitUsage = 2;      // wrong argument count, unknown option or packet length

const char kBanner[] =
    "Quorvane - ISO 13818-1/MPEG2 Transportstream fixer - V1.0\r\n"
    "Realigns transport stream packets on the sync byte and writes 188-byte packets\r\n"
    "\r\n";

const char kUsage[] =
    "Usage: QUORVANE InputFile OutputFile PacketLength\r\n"
    "Packetlength should be 188 or 204 for most applications.\r\n";

// One line per option, behind the usage text of -h and --help.
const char kOptions[] =
    "  --robust  lock only on confirmed packet starts, drop packets that lost bytes;"
    " PacketLength may be auto\r\n"
    "  --version  print the program's name and version, and exit\r\n";
// The last line of -h and --help.
const char kLicence[] = "Free software under the MIT licence, copyright the broadcast-repair authors\r\n";

// Decimal text to a packet length the way atoi reads it: leading white space, an
// optional sign, then digits up to the first other character; no digits give 0.
// Values too large for any packet saturate instead of overflowing, so that they fail
// the range test like every other length above the window.
int32_t parsePacketLength(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  int32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (value <= 100000) value = value * 10 + (*text - '0');
  }
  return negative ? -value : value;
}

bool isHelp(const char* arg) { return std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0; }

// What the command line asks for. Options come in front of the three arguments.
struct Options {
  bool robust = false;  // --robust: the robust packet loop, and `auto` as PacketLength
  const char* inputPath = nullptr;
  const char* outputPath = nullptr;
  const char* packetLength = nullptr;
};

enum class Request { Run, Help, Version, WrongCount, UnknownOption };

struct CommandLine {
  Request request = Request::Run;
  Options options;
  const char* unknownOption = nullptr;
};

// Known options in front are always options; an argument starting with "--" in front
// of three more is an unknown one. So three arguments of which the first is not
// "--robust" stay the classic command line, whatever they look like.
CommandLine parseCommandLine(int argc, char** argv) {
  CommandLine c;
  if (argc == 2 && isHelp(argv[1])) {
    c.request = Request::Help;
    return c;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    c.request = Request::Version;
    return c;
  }
  int first = 1;
  for (; first < argc && std::strcmp(argv[first], "--robust") == 0; ++first) c.options.robust = true;
  if (argc - first > 3 && std::strncmp(argv[first], "--", 2) == 0) {
    c.request = Request::UnknownOption;
    c.unknownOption = argv[first];
    return c;
  }
  if (argc - first != 3) {
    c.request = Request::WrongCount;
    return c;
  }
  c.options.inputPath = argv[first];
  c.options.outputPath = argv[first + 1];
  c.options.packetLength = argv[first + 2];
  return c;
}

// The run once the command line is understood: the checks, the files, the packet loop
// that the options choose and the closing messages.
int run(const Options& options, FILE* messages) {
  using namespace quorvane;
  const char* inputPath = options.inputPath;
  const char* outputPath = options.outputPath;
  const bool detectLength = options.robust && std::strcmp(options.packetLength, "auto") == 0;
  int32_t packetLength = detectLength ? 0 : parsePacketLength(options.packetLength);
  if (!detectLength && (packetLength < kMinPacketLength || packetLength > kMaxPacketLength)) {
    std::fprintf(messages, "Invalid packet size\r\n");
    return kExitUsage;
  }

  const int inputFd = repair::openInputFile(inputPath).fd;
  if (inputFd < 0) {
    std::fprintf(messages, "Unable to open input file\r\n");
    return kExitFileError;
  }
  // Emptying the output would destroy the input before a byte of it is read.
  if (repair::sameFile(inputFd, outputPath)) {
    std::fprintf(messages, "Input and output are the same file\r\n");
    repair::closeFile(inputFd);
    return kExitFileError;
  }
  // The output is created or emptied only once the input has given bytes or its end:
  // an input that cannot be read at all (a directory) leaves an existing output alone.
  // The first block holds at least what the packet length checks of --robust look at,
  // unless the input ends first; a read error behind the first bytes is reported when the
  // loop reaches it.
  const Reading reading = readingFor(inputFd);
  Input in;
  if (!openInput(in, inputFd, reading) || (in.readError != 0 && in.end == 0)) {
    std::fprintf(messages, "Unable to read input file: %s\r\n", std::strerror(in.readError));
    closeInput(in);
    repair::closeFile(inputFd);
    return kExitFileError;
  }
  if (options.robust) {
    const size_t scanned = in.end < kLengthScanBytes ? in.end : kLengthScanBytes;
    // Only an input shorter than what the checks look at is known to end within them.
    const bool endScanned = in.ends && in.readError == 0 && in.end < kLengthScanBytes;
    if (detectLength) {
      packetLength = detectPacketLength(in.data, scanned, endScanned);
      if (packetLength == 0) {
        std::fprintf(messages,
                     "Packet length not found: no run of sync bytes 188, 192 or 204 bytes apart"
                     " in the first 64 KiB\r\n");
        closeInput(in);
        repair::closeFile(inputFd);
        return kExitUsage;
      }
    } else if (int32_t found = contradictingPacketLength(in.data, scanned, packetLength)) {
      std::fprintf(messages, "Packet length %d does not fit the input: its sync bytes repeat every %d bytes\r\n",
                   static_cast<int>(packetLength), static_cast<int>(found));
      closeInput(in);
      repair::closeFile(inputFd);
      return kExitUsage;
    }
  }
  // A regular output is written under a temporary name and renamed over OUT only once the run
  // has succeeded: a failed or interrupted run leaves OUT as it was.
  repair::Output output = repair::openOutput(outputPath);
  const int outputFd = output.fd;
  if (outputFd < 0) {
    std::fprintf(messages, "Unable to open output file\r\n");
    closeInput(in);
    repair::closeFile(inputFd);
    return kExitFileError;
  }

  std::fprintf(messages, "In %s\r\n", inputPath);
  std::fprintf(messages, "Out %s\r\n", outputPath);
  std::fprintf(messages, "Packet length %d\r\n", static_cast<int>(packetLength));
  std::fflush(messages);

  repair::Progress progress = repair::progressOnTerminal(inputFd);
  in.progress = &progress;
  RobustResult robust;
  const ResyncResult r = options.robust ? (robust = robustInput(in, outputFd, packetLength)).run
                                        : resyncInput(in, outputFd, packetLength);
  closeInput(in);
  progressEnd(&progress);
  if (r.eofDuringResync) std::fprintf(messages, "EOF\r\n");
  repair::closeFile(inputFd);
  const repair::IoResult outputClosed =
      r.error == ResyncError::None ? repair::commitOutput(&output) : repair::IoResult{true, 0};
  if (r.error != ResyncError::None) repair::abandonOutput(&output);

  if (r.error == ResyncError::Read) {
    std::fprintf(messages, "Unable to read input file: %s\r\n", std::strerror(r.errorNumber));
    return kExitFileError;
  }
  if (r.error == ResyncError::Write) {
    std::fprintf(messages, "Unable to write output file: %s\r\n", std::strerror(r.errorNumber));
    return kExitFileError;
  }
  if (!outputClosed.ok) {
    std::fprintf(messages, "Unable to write output file: %s\r\n", std::strerror(outputClosed.error));
    return kExitFileError;
  }
  std::fprintf(messages, "Found 0x%08llX incomplete packets/sync errors\r\n",
               static_cast<unsigned long long>(r.syncErrorCount));
  std::fprintf(messages, "Done\r\n");
  if (options.robust) {
    std::fprintf(messages,
                 "Summary: %llu packets written, %llu packets dropped that lost bytes, %llu bytes dropped,"
                 " %llu sync errors\r\n",
                 static_cast<unsigned long long>(r.packetsWritten),
                 static_cast<unsigned long long>(robust.cutPackets),
                 static_cast<unsigned long long>(robust.bytesDropped),
                 static_cast<unsigned long long>(r.syncErrorCount));
  }
  return kExitCompleted;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvane;

  // Started with 0, 1 or 2 closed, the files would be opened on them and the messages
  // written into the output: give them /dev/null first. Nothing can be reported when
  // even that fails.
  if (!repair::fillClosedStandardDescriptors()) return kExitFileError;
  // A closed pipe or an exceeded file size limit is a write error to report, not a
  // reason to be killed by a signal.
  repair::ignoreWriteSignals();

  const CommandLine commandLine = parseCommandLine(argc, argv);
  // When the output is standard output itself (/dev/stdout, a pipe to a player), the
  // messages go to standard error, so that the output holds the stream alone.
  FILE* messages = stdout;
  if (commandLine.request == Request::Run && repair::sameFile(STDOUT_FILENO, commandLine.options.outputPath)) {
    messages = stderr;
  }

  // The version line stands alone, for scripts and package tools.
  if (commandLine.request == Request::Version) {
    std::printf("quorvane %s\r\n", kProjectVersion);
    return kExitCompleted;
  }
  std::fprintf(messages, "%s", kBanner);
  switch (commandLine.request) {
    case Request::Help:
      std::fprintf(messages, "%s%s%s", kUsage, kOptions, kLicence);
      return kExitCompleted;
    case Request::WrongCount:
      std::fprintf(messages, "%s", kUsage);
      return kExitUsage;
    case Request::UnknownOption:
      std::fprintf(messages, "Unknown option %s\r\n%s", commandLine.unknownOption, kUsage);
      return kExitUsage;
    case Request::Run:
    case Request::Version:
      break;
  }
  return run(commandLine.options, messages);
}
