// The single executable: every role starts here.

#include <string>
#include <vector>

#include "ovalink/dispatch_role.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return ov::gui::dispatch_role(std::move(args));
}
