#pragma once
// What a session may hold and how often one may be opened. A session lives from its accepted
// connection request to the end of its relay, however quiet the relay is (a remote desktop
// left open stays): its user holds so many at once, its target device so many (as many as a
// host serves); a user opens so many a minute and all users together so many; and its two
// bridge connections and two pipes must fit among what the gateway keeps beside the reserve
// left for newcomers (admission/ledger.h). Past any of them the request gets ConnectAck
// status 3 (BUSY). Log target "ov_gateway".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "admission/keyed_places.h"

namespace ov::gateway {

struct GatewayState;
class UserAccount;

/// Descriptors a relay holds beside its two connections: a pipe per direction.
inline constexpr std::size_t kRelayPipeDescriptors = 4;
/// Descriptors a relaying bridge holds in all.
inline constexpr std::size_t kBridgeDescriptors = 2 + kRelayPipeDescriptors;

/// A session's places among its user's and its device's live sessions: it goes with the
/// pending bridge, then with the relay, and gives them back when dropped.
struct LiveSession {
  std::optional<admission::KeyedPlace> of_user;
  std::optional<admission::KeyedPlace> of_device;
};

/// A live session for a request of `account`'s user to `device_id`, or why not (the kind of
/// its warning, one of the program's own texts) when the user or the device holds all the
/// sessions it may, the gateway has no room to keep another bridge, or the user (or all
/// users, unless this one has been quiet) opened sessions too fast; a refusal is warned about
/// through the account's refusal lines. The rates are charged only once the places are had,
/// and only for a request taken: the user's rate refusing charges nothing of the total, the
/// total refusing gives the user's grant back.
std::expected<LiveSession, std::string_view> admit_session(GatewayState& state,
                                                           UserAccount& account,
                                                           std::uint32_t device_id);

}  // namespace ov::gateway
