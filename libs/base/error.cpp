/*
 * Renders the debug forms of errors and builds and prints Error chains. Error::from copies the
 * display texts of an error and all its causes into a linked chain of shared Error levels. context
 * makes the current error the inner level of a new outer one. error_chain walks the causes
 * outermost first and joins their texts. It skips a cause whose text its wrapper already ends
 * with.
 */
#include "base/error.h"

namespace ov {
namespace {

// Puts four spaces at the start and after every newline, so a nested pretty value sits one level
// deeper; "A(\n1)" becomes "    A(\n    1)".
std::string indent(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  out += "    ";
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

/// Whether a level whose text is `outer` already says its cause's `inner` text: wrappers
/// such as "IO 错误: {}" end with their cause's words, and a chain would say them twice.
bool says_cause(std::string_view outer, std::string_view inner) {
  // An empty inner never counts as said. The part before inner must be empty or end in a
  // separator, so "xeof" does not say "eof". With "IO 错误: early eof" and "early eof", lead is "IO
  // 错误: " and the cause counts as said.
  if (inner.empty() || !outer.ends_with(inner)) return false;
  const std::string_view lead = outer.substr(0, outer.size() - inner.size());
  return lead.empty() || lead.ends_with(": ") || lead.ends_with("：");
}

}  // namespace

DebugValue debug_num(unsigned long long value) {
  auto text = std::to_string(value);
  return {text, text};
}

DebugValue debug_str(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return {quoted, quoted};
}

DebugValue debug_err(const ErrorBase& error) { return {error.debug(), error.debug_pretty()}; }

std::string debug_tuple(std::string_view name, std::initializer_list<DebugValue> values,
                        bool pretty) {
  std::string out(name);
  if (values.size() == 0) return out;
  out += '(';
  bool first = true;
  for (const auto& value : values) {
    if (pretty) {
      out += '\n';
      out += indent(value.pretty);
      out += ',';
    } else {
      if (!first) out += ", ";
      out += value.compact;
    }
    first = false;
  }
  if (pretty) out += '\n';
  out += ')';
  return out;
}

Error::Error(std::string message, Fault fault) : message_(std::move(message)), fault_(fault) {}

Error Error::from(const ErrorBase& error, Fault fault) {
  Error top(error.display(), fault);
  Error* level = &top;
  // Each cause becomes a new shared level hung under the previous one. The copy keeps the order
  // and only the display texts, with `fault` set on every level.
  for (const ErrorBase* c = error.cause(); c != nullptr; c = c->cause()) {
    auto next = std::make_shared<Error>(c->display(), fault);
    level->inner_ = next;
    level = next.get();
  }
  return top;
}

Error Error::context(std::string outer) const& {
  Error wrapped(std::move(outer), fault_);
  wrapped.inner_ = std::make_shared<const Error>(*this);
  return wrapped;
}

Error Error::context(std::string outer) && {
  Error wrapped(std::move(outer), fault_);
  // The rvalue overload moves this error, message and inner chain together, into the new inner
  // level instead of copying it.
  wrapped.inner_ = std::make_shared<const Error>(std::move(*this));
  return wrapped;
}

std::string Error::debug() const {
  if (!inner_) return debug_tuple("Error", {debug_str(message_)}, false);
  return debug_tuple("Error", {debug_str(message_), debug_err(*inner_)}, false);
}

std::string Error::debug_pretty() const {
  if (!inner_) return debug_tuple("Error", {debug_str(message_)}, true);
  return debug_tuple("Error", {debug_str(message_), debug_err(*inner_)}, true);
}

std::string Error::chain(std::string_view separator) const { return error_chain(*this, separator); }

std::vector<std::string> Error::messages() const {
  std::vector<std::string> out;
  for (const ErrorBase* e = this; e != nullptr; e = e->cause()) out.push_back(e->display());
  return out;
}

std::string error_chain(const ErrorBase& error, std::string_view separator) {
  std::string out = error.display();
  std::string above = out;
  for (const ErrorBase* c = error.cause(); c != nullptr; c = c->cause()) {
    std::string text = c->display();
    if (!says_cause(above, text)) {
      out += separator;
      out += text;
    }
    // A cause's own cause is measured against the cause, said or not.
    above = std::move(text);
  }
  return out;
}

}  // namespace ov
