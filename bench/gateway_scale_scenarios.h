#pragma once
// The gateway at its own scale, beside the attacks of the admission benchmark: hosts that
// beat while users list and sign in, and the sign-ins of people who came back while strangers
// flood the password checks, from elsewhere or from their own site, of newcomers beside a
// crowd of sites or networks, and of people beside one account's own sign-ins. Each prints
// its table and returns nonzero when it could not run.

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

/// Guesses under a user's name from her own site: 80 connections, each guess from an address of
/// her /24 (or, in the program's own network namespace, a /64 of her /48) she never used;
/// meanwhile 20 sign-ins of hers from each address she signed in from before and 20 from new
/// addresses of her site, and the guesses answered a second. Its files in `dir`.
int same_site(const std::filesystem::path& dir);

/// A crowd of sites guessing under names never tried, one connection from each of 100 /24s of
/// one /16 and (in the program's own network namespace) 300 /48s of one /32; then 400
/// connections each taking a /48 never seen of one /32 (or the next /24 of one /16) for every
/// guess. Beside each, 20 sign-ins of a user each from a /24 never seen of another /16, and
/// the crowd's answers a second. Its files in `dir`.
int crowd(const std::filesystem::path& dir);

/// Guesses under names never tried, each from an IPv6 /32 never seen (in the program's own
/// network namespace; without it, nothing is run and it fails), from 32 and then 200
/// connections; in each, a stranger's wrong guess from one IPv4 /16 and, a while later, 20
/// users who never signed in from that /16, one a second (with 200, 20 more each from a /16
/// never seen), their waits and the flood's answers a second. Its files in `dir`.
int fresh_networks(const std::filesystem::path& dir);

/// One account signing in correctly again after every answer on 48 connections from the 16
/// sources it signed in from before; meanwhile 20 sign-ins of a user from the address she
/// signed in from before, 20 from new addresses of her site and 20 of a stranger, their waits
/// and the account's answers a second. Its files in `dir`.
int one_account(const std::filesystem::path& dir);

}  // namespace ov::bench
