#pragma once
// A listener's door: each accepted connection is let into the ledger or closed at once, and
// the listener's lines about its own trouble are each said once per episode or once a
// second, so that a stream of failing accepts or of refused or displaced connections is a
// few lines, not one per attempt: a transient accept error until an accept succeeds, the
// pause until the listener accepts again, connections closed at once (for each reason of the
// ledger's) and connections displaced by newcomers. The gateway and the host's direct
// listener go through the same door.

#include <asio/ip/address.hpp>

#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "admission/ledger.h"
#include "log/throttle.h"
#include "runtime/abort_latch.h"

namespace ov::admission {

/// The listener's own texts (format strings), each with the placeholders named.
struct ListenerTexts {
  std::string_view accept_failed;   ///< the error's text
  std::string_view paused;          ///< connections open, the bound of open connections
  std::string_view resumed;         ///< none
  std::string_view refused;         ///< the unproven bound, connections closed silently since
  std::string_view refused_source;  ///< the source, its unproven share, closed silently since
  std::string_view refused_source_places;  ///< the source, its bound of places, closed since
  std::string_view refused_site;           ///< the site, its unproven share, closed since
  std::string_view displaced;              ///< the unproven bound, displaced silently since
  /// A full site's newcomer displaced one of its own: the site, its share, displaced since.
  std::string_view displaced_site;
  /// A host taken on trust gave way: the source, its unproven share, displaced silently since.
  std::string_view displaced_trusted;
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
  /// A connection closed at once for `why` (from `source` in `site`): at most one line a
  /// second for each reason, counting the ones closed silently since.
  void refused(const Ledger& ledger, Refusal why, const std::string& source,
               const std::string& site);
  /// What a newcomer from `source` in `site` displaced.
  struct Displaced {
    bool unproven = false;  ///< a connection of the fullest site, at the unproven bound
    bool site = false;      ///< a connection of its own site, which held its share
    bool trusted = false;   ///< a host taken on trust of its own source, which held its share
  };
  /// At most one line a second of each kind, counting the ones displaced silently since.
  void displaced(const Ledger& ledger, Displaced what, const std::string& source,
                 const std::string& site);

 private:
  std::shared_ptr<spdlog::logger> log_;
  const ListenerTexts& texts_;
  std::error_code last_error_;
  bool paused_ = false;
  log::Throttle refusals_{std::chrono::seconds(1)};
  log::Throttle source_refusals_{std::chrono::seconds(1)};
  log::Throttle source_place_refusals_{std::chrono::seconds(1)};
  log::Throttle site_refusals_{std::chrono::seconds(1)};
  log::Throttle displacements_{std::chrono::seconds(1)};
  log::Throttle site_displacements_{std::chrono::seconds(1)};
  log::Throttle trusted_displacements_{std::chrono::seconds(1)};
};

/// A connection let in: its place, and the latch its task is to be attached to.
struct Admitted {
  LedgerPlace place;
  /// Aborted by the place's eviction, also before the task is attached: the task ends where
  /// it is, whatever it waits for.
  rt::AbortLatch end;
};

/// Lets a connection just accepted from `peer` into `ledger` (under source_of and site_of
/// its address), evictable through the returned latch; none when it is to be closed at once.
/// Refusals and the displacements it caused are noted.
std::optional<Admitted> admit_connection(Ledger& ledger, const asio::ip::address& peer,
                                         ListenerNotes& notes);

}  // namespace ov::admission
