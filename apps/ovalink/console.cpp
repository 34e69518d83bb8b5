#include "ovalink/console.h"

namespace ov::gui {

void prepare_console() {}

}  // namespace ov::gui
