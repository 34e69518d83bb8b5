/*
 * Formats a JoinError: an aborted join prints a fixed text, and a failed one carries the exception
 * text it was built with.
 */
#include "runtime/join_error.h"

namespace ov::rt {

std::string JoinError::display() const {
  if (kind_ == Kind::Aborted) return "task was aborted";
  return "task ended with an exception: " + what_;
}

std::string JoinError::debug() const {
  if (kind_ == Kind::Aborted) return "Aborted";
  return debug_tuple("Failed", {debug_str(what_)}, false);
}

std::string JoinError::debug_pretty() const {
  if (kind_ == Kind::Aborted) return "Aborted";
  return debug_tuple("Failed", {debug_str(what_)}, true);
}

}  // namespace ov::rt
