#pragma once
// The process entry: picks the role from the first argument, runs it and turns its
// outcome into the process exit code.

#include <string>
#include <vector>

namespace ov::gui {

/// The version printed by "version".
inline constexpr std::string_view kVersion = "0.2.0";

/// Runs the role named by `args[1]` (`args[0]` is the program path; the list is the
/// process's arguments as given) and returns the exit code: 0 success, help or version;
/// 1 a role failed (its error chain printed after "错误：") or is not available in this
/// build; 2 an unknown role word. Role parsers end the process themselves on help (0) or
/// a bad argument (2).
int dispatch_role(std::vector<std::string> args);

/// The fixed help text of the executable, ending with a line end.
std::string_view role_help_text();

}  // namespace ov::gui
