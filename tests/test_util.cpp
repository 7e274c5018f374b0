#include "test_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <ftw.h>
#include <algorithm>
#include <stdexcept>

namespace testutil {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/repairtest.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

static int removeEntry(const char* p, const struct stat*, int, struct FTW*) { return std::remove(p); }

TempDir::~TempDir() { nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }

std::string namesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const std::string& n : names) joined += (joined.empty() ? "" : " ") + n;
  return joined;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

Bytes readFile(const std::string& path) {
  Bytes data;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot open " + path);
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  std::fclose(f);
  return data;
}

void writeFile(const std::string& path, const Bytes& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + path);
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size())
    throw std::runtime_error("cannot write " + path);
  if (std::fclose(f) != 0) throw std::runtime_error("cannot close " + path);
}

void execInChild(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
                 const std::string& argv0) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    std::string name = argv0.empty() ? exe : argv0;
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
}

RunResult run(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
              const std::string& argv0) {
  int pipefd[2];
  if (pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(pipefd[1], STDOUT_FILENO);
    close(pipefd[0]);
    close(pipefd[1]);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, STDIN_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
    execInChild(exe, args, cwd, argv0);
  }
  close(pipefd[1]);
  RunResult r;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    r.out.append(buf, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool haveTool(const std::string& tool) {
  std::string cmd = "command -v " + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::string missingTools(const std::vector<ExternalTool>& tools) {
  std::string missing;
  for (const ExternalTool& tool : tools) {
    const std::string name = tool.name;
    const std::string import = "-c 'import " + name + "' >/dev/null 2>&1";
    const bool present =
        tool.gstElement     ? haveTool("gst-inspect-1.0") &&
                                std::system(("gst-inspect-1.0 " + name + " >/dev/null 2>&1").c_str()) == 0
        : tool.pythonModule ? std::system(("python3 " + import + " || /usr/bin/python3 " + import).c_str()) == 0
                            : haveTool(name);
    if (present) continue;
    missing += missing.empty() ? "" : "; ";
    missing += std::string(tool.gstElement ? "GStreamer element " : tool.pythonModule ? "Python module " : "") + name +
               " is not installed (apt-get install " + tool.package + ")";
  }
  return missing;
}

bool toolsRequired() {
  const char* value = std::getenv("REPAIR_REQUIRE_TOOLS");
  return value != nullptr && *value != '\0';
}

const std::vector<ExternalTool> kFfmpeg = {{"ffmpeg", "ffmpeg"}};
const std::vector<ExternalTool> kFfprobe = {{"ffprobe", "ffmpeg"}};
const std::vector<ExternalTool> kAudibleDamage = {
    {"ffmpeg", "ffmpeg"}, {"python3", "python3"}, {"numpy", "python3-numpy", false, true}};
const std::vector<ExternalTool> kGstreamerA52dec = {{"gst-launch-1.0", "gstreamer1.0-tools"},
                                                    {"filesrc", "gstreamer1.0-tools", true},
                                                    {"ac3parse", "gstreamer1.0-plugins-good", true},
                                                    {"a52dec", "gstreamer1.0-plugins-ugly", true},
                                                    {"filesink", "gstreamer1.0-tools", true}};

int shell(const std::string& command, std::string* out) {
  std::string full = "(" + command + ") 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  std::string text;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int st = pclose(p);
  if (out) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace testutil
