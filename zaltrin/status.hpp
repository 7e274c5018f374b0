// How a repair pass ended, with the errno of a failed read or write; shared by the classic and
// the robust repair.
#pragma once

#include <cstdint>

namespace zaltrin {

// InputChanged: the input is no longer the bytes the first pass read (shorter, or rewritten).
enum class RepairStatus { Completed, ReadError, WriteError, InputChanged };

struct RepairResult {
  RepairStatus status = RepairStatus::Completed;
  int error = 0;
  int64_t unreadBytes = 0;  // bytes the input grew by after the first pass, left unread
};

}  // namespace zaltrin
