#include "transport/io_error.h"

#include <asio/error.hpp>

namespace ov::transport {

bool IoError::is_cancelled() const {
  // Asio reports cancellation in its own category, which does not map to std::errc here.
  return kind_ == Kind::Other &&
         (code_ == asio::error::operation_aborted || code_ == std::errc::operation_canceled);
}

std::string IoError::display() const {
  switch (kind_) {
    case Kind::UnexpectedEof: return "early eof";
    case Kind::WriteZero: return "write zero";
    case Kind::Other: return code_.message();
  }
  return {};
}

std::string IoError::render_debug(bool pretty) const {
  switch (kind_) {
    case Kind::UnexpectedEof: return "UnexpectedEof";
    case Kind::WriteZero: return "WriteZero";
    case Kind::Other: {
      // Error values may be negative in some categories, so no debug_num here.
      const std::string value = std::to_string(code_.value());
      return debug_tuple(
          "Other", {debug_str(code_.category().name()), {value, value}, debug_str(code_.message())},
          pretty);
    }
  }
  return {};
}

}  // namespace ov::transport
