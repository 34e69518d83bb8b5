#pragma once
// The gateway at its own scale, beside the attacks of the admission benchmark: hosts that
// beat while users list and sign in, and the sign-ins of people who came back while strangers
// flood the password checks. Each prints its table and returns nonzero when it could not run.

#include <filesystem>

namespace ov::bench {

/// 1,000 hosts beating every second and 2,000 every 30 s, then 10,000 every 30 s (each host
/// proven, ten from each address, each address in a /24 of its own): for a minute each, the
/// store's commits a second, and the waits of a device list every second, a sign-in every 2 s
/// and an `ovalink controller login` process every 2 s. Its files in `dir`.
int heartbeats(const std::filesystem::path& dir);

/// A flood of password checks, one connection from each of 200 IPv4 /24s and (in the
/// program's own network namespace) 200 IPv6 /48s, each under a name never tried before after
/// every answer; meanwhile 20 sign-ins of a user from the site she signed in from before and
/// 20 of a user each from a /24 never seen, and the flood's answers a second. Its files in
/// `dir`.
int known_pairs(const std::filesystem::path& dir);

}  // namespace ov::bench
