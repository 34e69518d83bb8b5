// Built into the desktop module only (apps/ovalink/CMakeLists.txt).

#include "ovalink/desktop_entry.h"

#include "desktop/run/run.h"

extern "C" int ovalink_desktop_run() { return ov::desktop::run(); }
