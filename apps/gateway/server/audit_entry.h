#pragma once
// One audit row on its way to the store: the rows a write carries beside its own statements.

#include <string>

namespace ov::gateway {

/// One audit row: who, what, and its text.
struct AuditEntry {
  std::string actor;
  std::string action;
  std::string detail;
};

}  // namespace ov::gateway
