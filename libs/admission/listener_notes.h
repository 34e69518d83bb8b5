#pragma once
// A listener's lines about its own trouble, each said once per episode or once a second, so
// that a stream of failing accepts or of refused connections is a few lines, not one per
// attempt: a transient accept error until an accept succeeds, the pause until the listener
// accepts again, and connections closed at once (for each reason of the ledger's).

#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "admission/ledger.h"
#include "log/throttle.h"

namespace ov::admission {

/// The listener's own texts (format strings), each with the placeholders named.
struct ListenerTexts {
  std::string_view accept_failed;   ///< the error's text
  std::string_view paused;          ///< connections open, the bound of open connections
  std::string_view resumed;         ///< none
  std::string_view refused;         ///< the unproven bound, connections closed silently since
  std::string_view refused_source;  ///< the source, its unproven share, closed silently since
  std::string_view refused_source_places;  ///< the source, its bound of places, closed since
};

class ListenerNotes {
 public:
  /// Lines go to `log` at warning level (info for `resumed`); `texts` must outlive this.
  ListenerNotes(std::shared_ptr<spdlog::logger> log, const ListenerTexts& texts)
      : log_(std::move(log)), texts_(texts) {}

  /// An accept failed with `ec`: logged unless the last failure was the same.
  void accept_failed(const std::error_code& ec);
  /// The listener holds back because every connection it may open is: logged once.
  void paused(const Ledger& ledger);
  /// An accept succeeded: the next failure is logged again, a pause is reported over.
  void accepted();
  /// A connection closed at once for `why` (from `source`): at most one line a second for
  /// each reason, counting the ones closed silently since.
  void refused(const Ledger& ledger, Refusal why, const std::string& source);

 private:
  std::shared_ptr<spdlog::logger> log_;
  const ListenerTexts& texts_;
  std::error_code last_error_;
  bool paused_ = false;
  log::Throttle refusals_{std::chrono::seconds(1)};
  log::Throttle source_refusals_{std::chrono::seconds(1)};
  log::Throttle source_place_refusals_{std::chrono::seconds(1)};
};

}  // namespace ov::admission
