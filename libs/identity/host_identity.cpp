/*
 * Keeps the host identity record on disk and derives new versions of it. load reads a file only
 * after platform::check_private_file accepts the open descriptor, then requires UTF-8 before
 * parsing. save and first creation write JSON atomically with mode 0600. generate builds a record
 * whose fingerprint comes from the primary MAC, or from random bytes when there is none. The
 * with_* methods return changed copies, so callers must save the result. Each code is stored
 * beside the hex SHA-256 token from which device_key and active_temp_key decode 32-byte keys.
 */
#include "identity/host_identity.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/time_text.h"
#include "base/utf8.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "identity/access_code.h"
#include "identity/primary_mac.h"
#include "platform/atomic_file.h"
#include "platform/file_trust.h"
#include "platform/known_folders.h"

namespace ov::identity {
namespace {

// Temporary-code lifetime used when none is given, in the same units as unix_now(): 7200 s, two
// hours.
constexpr std::int64_t kDefaultTempLifetime = 7200;

// SHA-256 gives 32 bytes, so the token is 64 hex digits, the length that active_temp_key_at
// requires.
std::string token_of(std::string_view code) { return crypto::to_hex(crypto::sha256(code)); }

/// Decodes exactly 64 hex digits; the decoded copy is wiped, since it is key material.
std::optional<Bytes32> decode_key(std::string_view hex) {
  auto bytes = crypto::from_hex(hex);
  if (!bytes) return std::nullopt;
  std::optional<Bytes32> key;
  // Valid hex of any other length gives nullopt. The decoded bytes are wiped in both cases.
  if (bytes->size() == 32) {
    key.emplace();
    std::memcpy(key->data(), bytes->data(), 32);
  }
  sodium_memzero(bytes->data(), bytes->size());
  return key;
}

Error read_error(const std::filesystem::path& path, std::string_view why, Fault fault) {
  return Error(fmt::format("cannot read {}: {}", path.string(), why), fault);
}

/// The whole file; nullopt when it does not exist. A file another user could have
/// written is refused before a byte of it is read.
[[nodiscard]] Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is not an error; the caller gets an empty optional and may create the file.
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(read_error(path, std::system_category().message(errno), Fault::System));
  }
  // The check runs on the descriptor that is then read, so it judges the very file whose bytes are
  // used.
  if (auto trusted = platform::check_private_file(fd, path); !trusted) {
    ::close(fd);
    return std::unexpected(std::move(trusted.error()));
  }
  std::string text;
  // Reads in 16 KiB chunks until EOF. EINTR retries the read, and any other error closes the
  // descriptor and is reported.
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int error = errno;
      ::close(fd);
      return std::unexpected(
          read_error(path, std::system_category().message(error), Fault::System));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

}  // namespace

Result<std::optional<HostIdentity>> HostIdentity::load(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  // Here "no file" becomes an empty optional, kept apart from read errors.
  if (!*text) return std::optional<HostIdentity>();
  if (!is_valid_utf8(**text)) {
    return std::unexpected(read_error(path, "the file is not valid UTF-8", Fault::Peer));
  }
  auto record = parse(**text, path);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<HostIdentity>(std::move(*record));
}

Result<void> HostIdentity::save(const std::filesystem::path& path) const {
  auto text = to_json();
  if (!text) return std::unexpected(std::move(text.error()));
  // Mode 0600 gives owner-only permissions. The atomic write means a reader sees either the old
  // file or the new one.
  return platform::write_file_atomic(path, std::string_view(*text), 0600);
}

GeneratedIdentity HostIdentity::generate(std::optional<std::uint32_t> device_id,
                                         std::optional<std::string> access_code) {
  // A supplied code is used exactly as given; nothing here checks it against the alphabet.
  std::string code = access_code ? std::move(*access_code) : generate_access_code();

  HostIdentity record;
  Bytes32 fingerprint;
  if (auto mac = primary_mac()) {
    // The same MAC always gives the same fingerprint. mac_soft records that random bytes stood in
    // for a MAC.
    fingerprint = crypto::sha256(ByteView(*mac));
    record.mac_soft = false;
  } else {
    fingerprint = crypto::random_32();
    record.mac_soft = true;
  }
  record.mac_fp = crypto::to_hex(fingerprint);
  // The first 3 fingerprint bytes as 6 uppercase hex digits, such as "1A2B3C" in "42-1A2B3C".
  record.mac_short = crypto::to_hex_upper(ByteView(fingerprint).first(3));
  record.created_at = now_local_text();
  record.updated_at = record.created_at;

  if (device_id) {
    record.device_id = *device_id;
  } else {
    // Draws are repeated until nonzero, so a generated id is never 0. An id passed in is used as
    // is.
    do {
      record.device_id = crypto::random_u32();
    } while (record.device_id == 0);
  }
  record.device_token = token_of(code);
  record.access_code = code;
  record.temp_one_shot = true;
  // The temporary-code fields keep their defaults; the credential epoch starts at 1.
  record.cred_epoch = 1;
  return {std::move(record), std::move(code)};
}

HostIdentity HostIdentity::with_access_code(std::string_view code) const {
  HostIdentity copy = *this;
  copy.device_token = token_of(code);
  copy.access_code = std::string(code);
  // The epoch goes up on every access-code change and stops at the u32 maximum instead of wrapping
  // to 0.
  if (copy.cred_epoch != std::numeric_limits<std::uint32_t>::max()) ++copy.cred_epoch;
  copy.updated_at = now_local_text();
  return copy;
}

TempCodeChange HostIdentity::with_temp_code(std::optional<std::string> code,
                                            std::optional<std::uint64_t> lifetime_seconds,
                                            bool one_shot) const {
  std::string temp = code ? std::move(*code) : generate_access_code();
  HostIdentity copy = *this;
  const std::int64_t now = unix_now();
  // No lifetime given means the 7200 default. 0 means no expiry at all. Any other value means now
  // plus that lifetime, clamped.
  if (!lifetime_seconds) {
    copy.temp_expires_at = now + kDefaultTempLifetime;
  } else if (*lifetime_seconds == 0) {
    copy.temp_expires_at.reset();
  } else {
    // A lifetime past the end of i64 time means "as late as can be written".
    const auto room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - now);
    copy.temp_expires_at = *lifetime_seconds >= room
                               ? std::numeric_limits<std::int64_t>::max()
                               : now + static_cast<std::int64_t>(*lifetime_seconds);
  }
  copy.temp_token = token_of(temp);
  copy.temp_access_code = temp;
  copy.temp_one_shot = one_shot;
  copy.updated_at = now_local_text();
  return {std::move(copy), std::move(temp)};
}

Result<Bytes32> HostIdentity::device_key() const {
  auto bytes = crypto::from_hex(device_token);
  // The two hex failures get different Peer messages: odd length, or a bad character.
  if (!bytes) {
    return std::unexpected(Error(
        bytes.error() == crypto::HexError::OddLength ? "hex 串长度必须为偶数" : "非法 hex 字符",
        Fault::Peer));
  }
  const bool right_length = bytes->size() == 32;
  Bytes32 key{};
  if (right_length) std::memcpy(key.data(), bytes->data(), 32);
  // The decoded copy is wiped before either return path, whatever its length.
  sodium_memzero(bytes->data(), bytes->size());
  if (!right_length) {
    return std::unexpected(Error("device_token 长度非法（应 64 hex = 32B）", Fault::Peer));
  }
  return key;
}

std::optional<Bytes32> HostIdentity::active_temp_key() const {
  return active_temp_key_at(unix_now());
}

std::optional<Bytes32> HostIdentity::active_temp_key_at(std::int64_t now) const {
  // A temporary key exists only when both the code and a 64-digit token are present.
  if (!temp_access_code || !temp_token || temp_token->size() != 64) return std::nullopt;
  // A now equal to the expiry already counts as expired. No expiry at all keeps the key active
  // indefinitely.
  if (temp_expires_at && now >= *temp_expires_at) return std::nullopt;
  return decode_key(*temp_token);
}

// Device id and mac_short joined by '-', such as 42 and "1A2B3C" giving "42-1A2B3C", the form that
// parse_device_id reads back.
std::string HostIdentity::display_id() const { return fmt::format("{}-{}", device_id, mac_short); }

std::filesystem::path identity_dir() {
  // Stored in an "ovalink" folder under the platform's ProgramData known folder.
  return platform::known_folder(platform::KnownFolder::ProgramData) / "ovalink";
}

std::filesystem::path default_identity_path() { return identity_dir() / "host.json"; }

Result<LoadedIdentity> load_or_create_identity(const std::filesystem::path& path) {
  auto loaded = HostIdentity::load(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // An existing file wins, and no code is returned with it. Only a newly created identity hands
  // its code to the caller.
  if (*loaded) return LoadedIdentity{std::move(**loaded), std::nullopt};
  auto created = HostIdentity::generate();
  auto text = created.identity.to_json();
  if (!text) return std::unexpected(std::move(text.error()));
  // Only where no file is: two first starts at once must not leave one of them holding an
  // identity that the other has replaced on disk.
  auto fresh = platform::create_file_atomic(path, std::string_view(*text), 0600);
  // When the create reports false, another start created the file first, so that identity is
  // loaded instead of this one.
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  if (!*fresh) {
    auto theirs = HostIdentity::load(path);
    if (!theirs) return std::unexpected(std::move(theirs.error()));
    // The file existed at create time but is gone now; this is reported as a System fault.
    if (!*theirs) return std::unexpected(read_error(path, "the file vanished", Fault::System));
    return LoadedIdentity{std::move(**theirs), std::nullopt};
  }
  // Only this path returns the generated access code, together with the identity just written.
  return LoadedIdentity{std::move(created.identity), std::move(created.access_code)};
}

}  // namespace ov::identity
