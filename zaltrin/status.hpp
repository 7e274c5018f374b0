// How a repair pass ended, with the errno of a failed read or write; shared by the classic and
// the robust repair.
#pragma once

namespace zaltrin {

enum class RepairStatus { Completed, ReadError, WriteError };

struct RepairResult {
  RepairStatus status = RepairStatus::Completed;
  int error = 0;
};

}  // namespace zaltrin
