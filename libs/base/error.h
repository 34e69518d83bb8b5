#pragma once
// The error interface shared by every layer: each error type has a display text
// for people, a debug form for developers and an optional cause, so that message
// chains can print an error together with everything beneath it.

#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

/// The standard interface of an error value.
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  /// The text shown to people (logs, console, error chains).
  virtual std::string display() const = 0;
  /// Variant name followed by its values in parentheses, e.g. Truncated("raw").
  virtual std::string debug() const = 0;
  /// The same as debug() with each value on its own indented line.
  virtual std::string debug_pretty() const = 0;
  /// The wrapped error, or nullptr when this error has no cause.
  virtual const ErrorBase* cause() const { return nullptr; }
};

/// One value of a debug form, already rendered both ways.
struct DebugValue {
  std::string compact;
  std::string pretty;
};

DebugValue debug_num(unsigned long long value);
DebugValue debug_str(std::string_view text);
DebugValue debug_err(const ErrorBase& error);

/// Renders `Name(v1, v2)` or, pretty, `Name(\n    v1,\n    v2,\n)`; a variant without
/// values renders as its bare name.
std::string debug_tuple(std::string_view name, std::initializer_list<DebugValue> values,
                        bool pretty);

/// Who is at fault for an error; it decides between a warning, an assertion and a retry.
enum class Fault {
  Peer,    ///< bad input from the network, a file or the command line
  Bug,     ///< an invariant of our own code broke
  System,  ///< the operating system or the network failed
};

/// A message chain: the outermost context first, each level wrapping the one below.
class Error final : public ErrorBase {
 public:
  explicit Error(std::string message, Fault fault = Fault::System);

  /// Copies the display texts of `error` and all its causes into a chain.
  static Error from(const ErrorBase& error, Fault fault = Fault::System);

  /// Wraps this error in an outer context message.
  [[nodiscard]] Error context(std::string outer) const&;
  [[nodiscard]] Error context(std::string outer) &&;

  std::string display() const override { return message_; }
  std::string debug() const override;
  std::string debug_pretty() const override;
  const ErrorBase* cause() const override { return inner_.get(); }

  Fault fault() const { return fault_; }
  /// Every level's text, outermost first, joined with `separator`, as error_chain says it.
  std::string chain(std::string_view separator = ": ") const;
  /// The texts of every level, outermost first, each as it is (repeats included).
  std::vector<std::string> messages() const;

 private:
  std::string message_;
  Fault fault_;
  std::shared_ptr<const Error> inner_;
};

template <class T>
using Result = std::expected<T, Error>;

/// The display texts of `error` and its causes, outermost first, joined with `separator`.
/// A cause whose text its wrapper's text already ends with (whole, or after ": " or "："),
/// as "IO 错误: early eof" ends with "early eof", is not said again; its own causes are.
std::string error_chain(const ErrorBase& error, std::string_view separator = ": ");

}  // namespace ov
