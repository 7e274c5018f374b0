// zaltrin: repairs an AC-3 elementary stream. Damaged frames become silence of the same bit
// rate, frames below the stream's peak frame size are grown to it.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "crc.hpp"
#include "repair.hpp"

namespace {

constexpr int kExitCompleted = 0;
constexpr int kExitFileError = 1;
constexpr int kExitUsage = 2;

// Large stdio buffers: the reader takes single bytes and one block per frame from them.
constexpr size_t kStreamBufferBytes = 1 << 20;
char inputBuffer[kStreamBufferBytes];
char outputBuffer[kStreamBufferBytes];

void printUsage(const char* program) { std::printf("Syntax: %s <input ac3> <output ac3>\n", program); }

// True when `path` names the file open as `file` (same device and inode, links included).
bool sameFile(FILE* file, const char* path) {
  struct stat open {};
  struct stat named {};
  return fstat(fileno(file), &open) == 0 && stat(path, &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

int fail(const char* what, const char* path, int error) {
  std::printf("Could not %s %s: %s\n", what, path, std::strerror(error));
  return kExitFileError;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zaltrin;
  std::printf("Zaltrin v0.1\n");
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    printUsage(argv[0]);
    return kExitCompleted;
  }
  if (argc != 3) {
    printUsage(argc > 0 ? argv[0] : "zaltrin");
    return kExitUsage;
  }
  const char* inPath = argv[1];
  const char* outPath = argv[2];
  ac3_crc_init();

  FILE* in = std::fopen(inPath, "rb");
  if (!in) {
    std::printf("Could not open %s for reading \n\n", inPath);
    return kExitFileError;
  }
  std::setvbuf(in, inputBuffer, _IOFBF, sizeof inputBuffer);
  // Both checks come before the output is created or emptied: writing over the input would
  // destroy it, and an input that cannot be rewound cannot have its second pass.
  if (sameFile(in, outPath)) {
    std::printf("Input and output are the same file: %s\n", outPath);
    std::fclose(in);
    return kExitFileError;
  }
  if (fseeko(in, 0, SEEK_SET) != 0) {
    const int error = errno;
    std::fclose(in);
    return fail("rewind", inPath, error);
  }

  FILE* out = std::fopen(outPath, "wb");
  if (!out) {
    std::printf("Could not open %s for writing \n\n", outPath);
    std::fclose(in);
    return kExitFileError;
  }
  std::setvbuf(out, outputBuffer, _IOFBF, sizeof outputBuffer);

  const ac3FrameInfo peakFrame = findMaxBitrateInStream(in);
  int status = kExitCompleted;
  if (ferror(in)) {
    status = fail("read", inPath, errno);
  } else if (fseeko(in, 0, SEEK_SET) != 0) {
    status = fail("rewind", inPath, errno);
  } else {
    clearerr(in);
    switch (repairStream(in, out, peakFrame, stdout)) {
      case RepairStatus::Completed:
        break;
      case RepairStatus::ReadError:
        status = fail("read", inPath, errno);
        break;
      case RepairStatus::WriteError:
        status = fail("write", outPath, errno);
        break;
    }
  }
  std::fclose(in);
  // A full disk often shows only when the last buffer is flushed or the file is closed.
  if (std::fflush(out) != 0 && status == kExitCompleted) status = fail("write", outPath, errno);
  if (std::fclose(out) != 0 && status == kExitCompleted) status = fail("write", outPath, errno);
  return status;
}
