// The processors this process may run on: taskset and cgroups narrow them, not the machine's
// count. The passes over a regular file size their threads by it.
#pragma once

#include <sched.h>
#include <unistd.h>

namespace zaltrin {

inline long usableProcessors() {
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) processors = CPU_COUNT(&set);
#endif
  return processors;
}

}  // namespace zaltrin
