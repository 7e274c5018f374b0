#include "repair.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "blockrepair.hpp"
#include "detect.hpp"
#include "fd.hpp"
#include "survey.hpp"

namespace zaltrin {

ac3FrameInfo findMaxBitrateInStream(FILE* stream, repair::Progress* progress) {
  static uint8_t scanBuffer[kFrameBufferBytes];
  ac3FrameInfo peak = skipNextAC3Frame(stream, scanBuffer);
  while (!feof(stream) && !ferror(stream)) {
    const ac3FrameInfo fi = skipNextAC3Frame(stream, scanBuffer);
    progressAt(progress, fi.filePos);
    if (fi.frameSize != -1 && fi.frmsizecod > peak.frmsizecod) peak = fi;
  }
  return peak;
}

RepairStatus repairStream(FILE* input, FILE* output, const ac3FrameInfo& peakFrame, FILE* messages,
                          repair::Progress* progress) {
  static uint8_t frameBuffer[kFrameBufferBytes];
  uint32_t frameNumber = 0;
  while (!feof(input) && !ferror(input)) {
    ac3FrameInfo fi = getNextAC3Frame(input, frameBuffer);
    if (ferror(input)) return RepairStatus::ReadError;
    if (fi.frameSize == -1) continue;
    progressAt(progress, fi.filePos);
    ++frameNumber;
    const bool intact = fi.crc1Calc == fi.crc1 && fi.crc2Calc == fi.crc2;
    size_t bytes = static_cast<size_t>(fi.frameSize) * 2;
    if (!intact || fi.frmsizecod < peakFrame.frmsizecod) {
      char lines[kFrameTextBytes];
      size_t length = 0;
      bytes = repairFrame(fi, intact, frameNumber, peakFrame, frameBuffer, lines, &length);
      std::fwrite(lines, 1, length, messages);
    }
    if (std::fwrite(frameBuffer, 1, bytes, output) != bytes) return RepairStatus::WriteError;
  }
  return ferror(input) ? RepairStatus::ReadError : RepairStatus::Completed;
}

namespace {

// The start offset of `stream` when it is a regular file (read with pread from there), else -1.
off_t regularFileStart(FILE* stream) {
  struct stat st {};
  const int fd = fileno(stream);
  return fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ftello(stream) : -1;
}

// The pre-scan that `plan.options` choose, over `stream`; true when it met a read error.
bool preScan(FILE* stream, RepairPlan* plan) {
  if (plan->options.robust) {
    const off_t start = regularFileStart(stream);
    plan->robustScan = start >= 0 ? scanRobustFile(fileno(stream), static_cast<int64_t>(start),
                                                   sourceShapeForMachine(true), plan->options.progress)
                                  : scanRobust(stream, plan->options.progress);
    return plan->robustScan.readError || std::ferror(stream) != 0;
  }
  plan->peakFrame = findMaxBitrateInStream(stream, plan->options.progress);
  return std::ferror(stream) != 0;
}

// The repair loop that `plan.options` choose.
RepairStatus repairLoop(FILE* input, FILE* output, const RepairPlan& plan, FILE* messages) {
  progressNextPass(plan.options.progress);
  // A regular file into a descriptor is read with pread by threads and written from them, with
  // the same result as through the streams.
  const int in = fileno(input);
  const int out = fileno(output);
  const off_t start = out >= 0 ? regularFileStart(input) : -1;
  if (start < 0) {
    if (plan.options.robust)
      return repairStreamRobust(input, output, plan.robustScan, messages, nullptr, plan.options.progress);
    return repairStream(input, output, plan.peakFrame, messages, plan.options.progress);
  }
  if (std::fflush(output) != 0) return RepairStatus::WriteError;
  if (plan.options.robust) {
    return repairFileRobust(in, static_cast<int64_t>(start), out, plan.robustScan, messages, nullptr,
                            plan.options.progress, sourceShapeForMachine(true), repair::usableProcessors() >= 2);
  }
  return repairBlocks(in, static_cast<int64_t>(start), out, plan.peakFrame, messages, plan.options.progress,
                      repairShapeForMachine());
}

}  // namespace

RepairPlan planRepair(FILE* input, RepairOptions options) {
  RepairPlan plan;
  plan.options = options;
  const auto failed = [&plan](InputVerdict verdict, int error) {
    plan.verdict = verdict;
    plan.error = error;
    return plan;
  };
  // A regular file is inspected and pre-scanned in one read; a stream that is no such file
  // (a memory stream) is inspected on its own, and its pre-scan is one more pass.
  struct stat st {};
  const int fd = fileno(input);
  const off_t start = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ftello(input) : -1;
  StreamCheck check;
  bool peakFound = false;
  if (start >= 0 && start % 2 == 0) {
    const Survey survey = surveyFile(fd, static_cast<int64_t>(start), static_cast<int64_t>(st.st_size),
                                     surveyShapeForMachine(), options.progress);
    if (survey.readError) return failed(InputVerdict::ReadError, errno);
    check = survey.check;
    plan.peakFrame = survey.peak;
    peakFound = check.order == ByteOrder::Normal;
  } else {
    check = inspectStream(input, options.progress);
    if (check.readError) return failed(InputVerdict::ReadError, errno);
  }
  progressNextPass(options.progress);
  if (check.holdsEac3) return failed(InputVerdict::HoldsEac3, 0);
  plan.order = check.order;
  if (fseeko(input, 0, SEEK_SET) != 0) return failed(InputVerdict::RewindError, errno);
  if (peakFound && !options.robust) {
    std::clearerr(input);
    return plan;
  }
  // The pre-scan the first pass could not make: one more pass (the robust pre-scan has its own).
  if (!options.robust && options.progress != nullptr) ++options.progress->passes;

  if (plan.order == ByteOrder::Swapped) {
    FILE* view = openSwappedInput(input);
    if (!view) return failed(InputVerdict::ReadError, errno);
    const bool readError = preScan(view, &plan);
    const int error = errno;
    std::fclose(view);
    if (readError) return failed(InputVerdict::ReadError, error);
    if (options.robust && fseeko(input, 0, SEEK_END) == 0) {
      const off_t end = ftello(input);
      if (end > 0) plan.robustScan.unpairedBytes = end % 2;
    }
  } else {
    if (preScan(input, &plan)) return failed(InputVerdict::ReadError, errno);
  }
  if (fseeko(input, 0, SEEK_SET) != 0) return failed(InputVerdict::RewindError, errno);
  std::clearerr(input);
  return plan;
}

int repairPasses(const RepairOptions& options) { return options.robust ? 3 : 2; }

RepairStatus runRepair(FILE* input, FILE* output, const RepairPlan& plan, FILE* messages) {
  if (plan.order == ByteOrder::Normal) return repairLoop(input, output, plan, messages);
  FILE* in = openSwappedInput(input);
  if (!in) return RepairStatus::ReadError;
  FILE* out = openSwappedOutput(output);
  if (!out) {
    const int error = errno;
    std::fclose(in);
    errno = error;
    return RepairStatus::WriteError;
  }
  RepairStatus status = repairLoop(in, out, plan, messages);
  int error = errno;
  // Closing the swapped output hands its last buffer to `output`.
  if (std::fclose(out) != 0 && status == RepairStatus::Completed) {
    status = RepairStatus::WriteError;
    error = errno;
  }
  std::fclose(in);
  errno = error;
  return status;
}

}  // namespace zaltrin
