#include "run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crc.hpp"
#include "detect.hpp"
#include "fd.hpp"
#include "output.hpp"
#include "report.hpp"
#include "ts/repair.hpp"

namespace zaltrin {

const char* outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Clean: return "clean";
    case Outcome::Repaired: return "repaired";
    case Outcome::DamageLeft: return "damage_left";
    case Outcome::Refused: return "refused";
    case Outcome::Failed: break;
  }
  return "failed";
}

DamageLeft damageLeftOf(const ts::TsPlan& plan) {
  DamageLeft left;
  for (const ts::TrackPlan& track : plan.tracks) {
    left.gaps += track.counts.gaps;  // every gap of the plan's lines "left as it is"
    left.scrambledPackets += track.counts.scrambled;
    left.errorFlagsLeft += track.counts.errorPackets - track.counts.errorCleared;
  }
  return left;
}

void printError(const repair::Streams& to, const char* program, const char* file, int error, const char* format,
                ...) {
  if (to.messages != nullptr) {  // under -q the reason alone
    va_list args;
    va_start(args, format);
    std::vfprintf(to.errors, format, args);
    va_end(args);
    std::fflush(to.errors);
  }
  repair::printReason(program, file, error);
}

namespace {

using repair::Streams;

// The run's text and its record, as the steps of one run share them.
struct Run {
  const RunRequest& request;
  const Streams& to;
  const char* program;
  RunRecord* record;
};

void ended(Run& r, Outcome outcome, const char* reason, int error = 0) {
  r.record->outcome = outcome;
  r.record->reason = reason;
  r.record->error = error;
}

void changed(Run& r, const char* path) {
  std::fprintf(r.to.errors, "%s changed while it was being repaired\n", path);
  ended(r, Outcome::Failed, "the input changed while it was being repaired");
}

// "Could not WHAT PATH: reason", the reason line behind it.
void fail(Run& r, const char* what, const char* path, int error, const char* reason) {
  printError(r.to, r.program, path, error, "Could not %s %s: %s\n", what, path, std::strerror(error));
  ended(r, Outcome::Failed, reason, error);
}

// A transport stream that cannot be repaired in place: the reason, before the output is touched.
void refuseTransportStream(Run& r, const char* path, const ts::TsPlan& plan) {
  const Streams& to = r.to;
  switch (plan.verdict) {
    case ts::TsVerdict::NotAligned:
      std::fprintf(to.errors,
                   "%s is a transport stream whose packets are not aligned (no sync byte at byte %lld): run "
                   "quorvane --robust on it first\n",
                   path, static_cast<long long>(plan.misalignedAt + plan.layout.syncAt));
      return ended(r, Outcome::Refused, "the transport stream's packets are not aligned");
    case ts::TsVerdict::ParityPackets:
      std::fprintf(to.errors,
                   "%s is a transport stream of 204-byte packets, whose parity bytes would no longer match a "
                   "repaired payload: make it 188-byte packets with quorvane --robust first\n",
                   path);
      return ended(r, Outcome::Refused, "the transport stream has 204-byte packets");
    case ts::TsVerdict::NoAc3Track:
      std::fprintf(to.errors, "%s is a transport stream with no AC-3 or MP2 track: nothing to repair\n", path);
      return ended(r, Outcome::Refused, "the transport stream has no AC-3 or MP2 track");
    case ts::TsVerdict::ReadError:
      return fail(r, "read", path, plan.error, "could not read the input");
    case ts::TsVerdict::Repairable:
      break;
  }
}

// An elementary stream the plan refused, or could not read.
void refuseElementaryStream(Run& r, const char* path, const RepairPlan& plan) {
  const Streams& to = r.to;
  switch (plan.verdict) {
    case InputVerdict::NoFrame:
      std::fprintf(to.errors, "%s holds no AC-3 frame: nothing to repair\n", path);
      return ended(r, Outcome::Refused, "the input holds no AC-3 frame");
    case InputVerdict::NoIntactFrame:
      std::fprintf(to.errors, "%s holds no intact AC-3 frame: nothing to decide the repair from\n", path);
      return ended(r, Outcome::Refused, "the input holds no intact AC-3 frame");
    case InputVerdict::Changed:
      return changed(r, path);
    case InputVerdict::ReadError:
    case InputVerdict::Repairable:
      break;
  }
  fail(r, "read", path, plan.error, "could not read the input");
}

// $TMPDIR, or /tmp.
std::string temporaryDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
}

// Where the copy of an input that cannot be read twice goes: beside OUT where OUT is, or is to
// be, a regular file (the same file system as the output's own temporary file), else in the
// temporary directory (OUT standard output or a device, and --check).
std::string copyDirectory(const char* outPath) {
  struct stat st {};
  if (outPath != nullptr && !repair::isStandardName(outPath) &&
      (stat(outPath, &st) != 0 || S_ISREG(st.st_mode))) {
    const char* slash = std::strrchr(outPath, '/');
    if (slash == nullptr) return ".";
    return slash == outPath ? "/" : std::string(outPath, static_cast<size_t>(slash - outPath));
  }
  return temporaryDirectory();
}

// A pipe, a FIFO, a socket or a terminal: what cannot be read from its start again.
bool readableOnce(int fd) {
  struct stat st {};
  if (fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return true;
  if (isatty(fd)) return true;
  return lseek(fd, 0, SEEK_SET) < 0 && errno == ESPIPE;
}

// The outcome of a completed repair, by what it found and what it did.
Outcome outcomeOf(const RepairCounts& n, const DamageLeft& left) {
  if (left.total() > 0) return Outcome::DamageLeft;
  const bool clean = n.replaced + n.patched + n.inserted + n.restored == 0 && n.dropped == 0;
  return clean ? Outcome::Clean : Outcome::Repaired;
}

// The steps up to a closed output. Where the run succeeded, `out` holds the output closed, its
// temporary file still to be published.
void repairInto(Run& r, repair::JsonWriter* report, repair::Output* out) {
  const RunRequest& request = r.request;
  const Streams& to = r.to;
  RunRecord* record = r.record;
  const char* inPath = request.inPath;
  const char* outPath = request.outPath;
  RepairOptions options = request.repair;
  options.refuseUnrepairable = true;
  options.report = report;
  ac3_crc_init();

  repair::OpenResult in = repair::openInputOrStandard(inPath);
  if (in.fd < 0) {
    printError(to, r.program, inPath, in.error, "Could not open %s for reading \n\n", inPath);
    return ended(r, Outcome::Failed, "could not open the input", in.error);
  }
  // Everything that only reads comes before the output is created or emptied: writing over
  // the input would destroy it, and an input that cannot be read or is refused must leave an
  // existing output alone. So when both files fail, only the input's message is printed.
  const char* outOpen = outPath != nullptr ? repair::outputOpenPath(outPath) : nullptr;
  if (outOpen != nullptr && repair::sameFile(in.fd, outOpen)) {
    std::fprintf(to.errors, "Input and output are the same file: %s\n", outPath);
    repair::closeFile(in.fd);
    return ended(r, Outcome::Refused, "the input and the output are the same file");
  }
  // Every pass reads the input from its start: what can be read only once is copied first.
  if (readableOnce(in.fd)) {
    std::string dir = copyDirectory(outPath);
    repair::UnnamedCopy copy = repair::copyToUnnamedFile(in.fd, dir.c_str());
    // OUT's directory takes no new file (as for OUT itself, which is then written directly):
    // the temporary directory, before anything was read.
    if (!copy.made && dir != temporaryDirectory()) {
      dir = temporaryDirectory();
      copy = repair::copyToUnnamedFile(in.fd, dir.c_str());
    }
    repair::closeFile(in.fd);
    if (copy.fd < 0) {
      printError(to, r.program, copy.writing ? dir.c_str() : inPath, copy.error,
                 "Could not copy %s to a temporary file in %s: %s\n", inPath, dir.c_str(), std::strerror(copy.error));
      return ended(r, Outcome::Failed, "could not copy the input to a temporary file", copy.error);
    }
    in.fd = copy.fd;
  } else if (lseek(in.fd, 0, SEEK_SET) < 0) {
    const int error = errno;
    repair::closeFile(in.fd);
    return fail(r, "rewind", inPath, error, "could not rewind the input");
  }
  // A transport stream has its AC-3 tracks repaired in place, with or without --robust.
  const ts::PacketLayout layout = ts::transportStreamLayout(in.fd, options.shape);
  const bool transportStream = layout.pitch != 0;
  record->format = transportStream ? "transport stream" : "ac3";
  if (!transportStream && !request.pids.empty()) {
    std::fprintf(to.errors, "--pid is for transport streams, and %s is none\n", inPath);
    repair::closeFile(in.fd);
    record->usageError = true;
    return ended(r, Outcome::Failed, "command line");
  }
  // A container or an audio file of another format, told by its first bytes: the AC-3 sync
  // words among its bytes are chance, and a repair of them would write noise.
  const Container container = transportStream ? Container::None : inputContainer(in.fd);
  // An MPEG-1 Layer II file is repaired by its own frame walk, with or without --robust.
  const Mp2Start mp2 = container == Container::MpegAudioLayer2 ? inputMp2Start(in.fd) : Mp2Start{};
  if (mp2.repairable) record->format = "mp2";
  if (container != Container::None && !mp2.repairable) {
    if (containerHoldsTracks(container)) {
      std::fprintf(to.errors,
                   "%s is %s, not an AC-3 stream: take its AC-3 track out first, for instance with ffmpeg -i %s "
                   "-map 0:a:0 -c copy OUT.ac3\n",
                   inPath, containerName(container), inPath);
    } else {
      std::fprintf(to.errors, "%s is %s, not an AC-3 stream: nothing to repair\n", inPath, containerName(container));
    }
    repair::closeFile(in.fd);
    record->format = containerFormat(container);
    return ended(r, Outcome::Refused, "the input is not an AC-3 stream");
  }
  // A transport stream is read twice, whatever the options: the plan, then the copy.
  repair::Progress progress = repair::progressOnTerminal(in.fd, transportStream ? 2 : repairPasses(options));
  if (mp2.repairable) progress.passes = 1;
  record->mp2Walked = mp2.repairable;
  ts::TsPlan& tsPlan = record->tsPlan;
  if (transportStream) {
    // The robust repair's concealment; without --robust, silence, as the classic repair writes.
    const Concealment conceal = options.robust ? options.conceal : Concealment::Silence;
    tsPlan = ts::planTransportStream(in.fd, layout, options.shape, to.messages, request.pids, conceal, &progress,
                                     report != nullptr);
    if (tsPlan.verdict != ts::TsVerdict::Repairable) {
      repair::progressEnd(&progress);
      repair::closeFile(in.fd);
      return refuseTransportStream(r, inPath, tsPlan);
    }
    ts::reportTransportStream(tsPlan, report);
  }
  if (!transportStream) options.progress = &progress;
  const RepairPlan plan = transportStream    ? RepairPlan{}
                          : mp2.repairable ? planMp2(in.fd, options)
                                           : planRepair(in.fd, options);
  if (plan.verdict != InputVerdict::Repairable) {
    repair::progressEnd(&progress);
    repair::closeFile(in.fd);
    return refuseElementaryStream(r, inPath, plan);
  }
  record->planned = true;
  record->order = plan.order;
  // E-AC-3 is repaired in the one pass behind the inspection, with or without --robust.
  record->eac3Walked = plan.holdsEac3;
  if (plan.holdsEac3) {
    record->format = "eac3";
    progress.passes = 2;
  }

  // A regular output is written under a temporary name and renamed over OUT only once the run
  // has succeeded: a failed or interrupted run leaves OUT as it was. --check writes its repair
  // nowhere.
  if (outOpen != nullptr) {
    *out = repair::openOutput(outOpen);
  } else {
    const repair::OpenResult nowhere = repair::openOutputFile("/dev/null");
    out->fd = nowhere.fd;
    out->error = nowhere.error;
  }
  if (out->fd < 0) {
    repair::progressEnd(&progress);
    const char* name = outPath != nullptr ? outPath : "/dev/null";
    printError(to, r.program, name, out->error, "Could not open %s for writing \n\n", name);
    repair::closeFile(in.fd);
    return ended(r, Outcome::Failed, "could not open the output", out->error);
  }
  const char* outName = outPath != nullptr ? outPath : "/dev/null";
  const RepairResult repaired = mp2.repairable ? runMp2Repair(in.fd, out->fd, plan, mp2, to.messages, &record->mp2)
                                : transportStream ? ts::repairTransportStream(in.fd, out->fd, tsPlan, options.shape,
                                                                            to.messages, &progress)
                                                : runRepair(in.fd, out->fd, plan, to.messages, &record->eac3);
  repair::progressEnd(&progress);
  record->counts = repaired.counts;
  repair::closeFile(in.fd);
  switch (repaired.status) {
    case RepairStatus::Completed:
      record->tsRepaired = transportStream;
      break;
    case RepairStatus::ReadError:
      fail(r, "read", inPath, repaired.error, "could not read the input");
      break;
    case RepairStatus::WriteError:
      fail(r, "write", outName, repaired.error, "could not write the output");
      break;
    case RepairStatus::InputChanged:
      changed(r, inPath);
      break;
  }
  if (repaired.status != RepairStatus::Completed) return repair::abandonOutput(out);
  // A full disk can show only when the file is closed.
  const repair::IoResult closed = repair::closeOutput(out);
  if (!closed.ok) return fail(r, "write", outName, closed.error, "could not write the output");
  if (repaired.unreadBytes > 0 && to.messages != nullptr)
    std::fprintf(to.messages,
                 "%s grew while it was being repaired: the %lld bytes behind the first %lld were left unread\n",
                 inPath, static_cast<long long>(repaired.unreadBytes),
                 static_cast<long long>(transportStream ? tsPlan.end : plan.end));
  if (transportStream) record->damageLeft = damageLeftOf(tsPlan);
  record->outcome = outcomeOf(repaired.counts, record->damageLeft);
  if (record->outcome == Outcome::DamageLeft && to.messages != nullptr)
    std::fprintf(to.messages,
                 "Damage left as it is: gaps: %llu, scrambled packets: %llu, transport_error_indicator left set: %llu\n",
                 static_cast<unsigned long long>(record->damageLeft.gaps),
                 static_cast<unsigned long long>(record->damageLeft.scrambledPackets),
                 static_cast<unsigned long long>(record->damageLeft.errorFlagsLeft));
}

}  // namespace

RunRecord runFiles(const RunRequest& request, const Streams& to, Report* report, const char* program) {
  RunRecord record;
  Run r{request, to, program, &record};
  repair::Output out;
  repairInto(r, report != nullptr ? &report->writer : nullptr, &out);
  // The report is part of the commit: written whole before the output is renamed, renamed
  // behind it; a report that cannot be written keeps the old output.
  if (report != nullptr) {
    const int error = finishReport(report, record);
    if (error != 0) {
      repair::abandonOutput(&out);
      printError(to, program, report->path, error, "Could not write %s: %s\n", report->path, std::strerror(error));
      ended(r, Outcome::Failed, "could not write the report", error);
      return record;
    }
  }
  const repair::IoResult published = repair::publishOutput(&out);
  if (!published.ok) {
    if (report != nullptr) abandonReport(report);
    fail(r, "write", request.outPath, published.error, "could not write the output");
    return record;
  }
  if (report != nullptr) {
    const repair::IoResult reported = publishReport(report);
    if (!reported.ok) {
      printError(to, program, report->path, reported.error, "Could not write %s: %s\n", report->path,
                 std::strerror(reported.error));
      ended(r, Outcome::Failed, "could not write the report", reported.error);
    }
  }
  return record;
}

}  // namespace zaltrin
