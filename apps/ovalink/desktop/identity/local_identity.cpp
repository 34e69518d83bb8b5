#include "desktop/identity/local_identity.h"

#include <fmt/format.h>

#include <utility>

#include "base/time_text.h"
#include "desktop/app/command_args.h"
#include "desktop/app/dispatcher.h"
#include "identity/access_code.h"
#include "identity/identity_file.h"
#include "runtime/blocking.h"

namespace ov::desktop {

namespace {

constexpr std::string_view kInvalidLongLivedCode = "长久密码非法（需 12 位，字符集不含 0/O/1/I/l）";

std::string failure(std::string_view prefix, const Error& error) {
  return fmt::format("{}{}", prefix, error.chain());
}

// A renewal always has the same shape: a fresh code, 7200 s, one-shot.
identity::HostIdentity with_renewed_temp_code(const identity::HostIdentity& record) {
  return record.with_temp_code(std::nullopt, std::nullopt, true).identity;
}

CommandResult saved_answer(const identity::LockedIdentityFile& file,
                           const identity::HostIdentity& record, bool created,
                           std::string_view failure_prefix) {
  if (auto saved = file.save(record); !saved) {
    return std::unexpected(failure(failure_prefix, saved.error()));
  }
  return local_identity_json(record, file.path(), created, unix_now());
}

/// Why the active one-shot code of `record` could not be replaced after its use, if it could
/// not: hosts grant that code only once its replacement is written.
std::optional<std::string> renew_error(const identity::LockedIdentityFile& file,
                                       const identity::HostIdentity& record) {
  if (!record.temp_one_shot) return std::nullopt;
  auto writable = file.check_save(with_renewed_temp_code(record));
  if (writable) return std::nullopt;
  return fmt::format("host.json 无法写入（{}）：临时密码用后无法换新，被控端不会接受它",
                     writable.error().chain());
}

// Each command reads, changes and writes the whole file: it holds the file's lock throughout,
// against every other writer in this process and in others (a host, `host passwd`).
Result<identity::LockedIdentityFile> lock_file(const std::filesystem::path& path) {
  return identity::LockedIdentityFile::lock(path);
}

}  // namespace

Json local_identity_json(const identity::HostIdentity& record, const std::filesystem::path& path,
                         bool created, std::int64_t now,
                         std::optional<std::string> temp_renew_error) {
  const bool temp_active = record.active_temp_key_at(now).has_value();
  Json answer = Json::object();
  answer["display_id"] = record.display_id();
  answer["device_id"] = record.device_id;
  answer["mac_short"] = record.mac_short;
  answer["access_code"] = record.access_code ? Json(*record.access_code) : Json(nullptr);
  answer["temp_access_code"] = temp_active ? Json(*record.temp_access_code) : Json(nullptr);
  answer["temp_expires_at"] =
      temp_active && record.temp_expires_at ? Json(*record.temp_expires_at) : Json(nullptr);
  answer["temp_one_shot"] = record.temp_one_shot;
  answer["cred_epoch"] = record.cred_epoch;
  answer["config_path"] = path.string();
  answer["created"] = created;
  answer["temp_renew_error"] =
      temp_active && temp_renew_error ? Json(std::move(*temp_renew_error)) : Json(nullptr);
  return answer;
}

CommandResult local_identity_at(const std::filesystem::path& path) {
  auto file = lock_file(path);
  if (!file) return std::unexpected(failure("本机身份读取失败：", file.error()));
  auto loaded = file->load_or_create();
  if (!loaded) return std::unexpected(failure("本机身份读取失败：", loaded.error()));
  const bool created = loaded->created_code.has_value();
  auto record = std::move(loaded->identity);
  const auto now = unix_now();
  if (record.active_temp_key_at(now)) {
    return local_identity_json(record, path, created, now, renew_error(*file, record));
  }
  return saved_answer(*file, with_renewed_temp_code(record), created, "临时密码写入失败：");
}

CommandResult refresh_temp_password_at(const std::filesystem::path& path) {
  auto file = lock_file(path);
  if (!file) return std::unexpected(failure("本机身份读取失败：", file.error()));
  auto loaded = file->load();
  if (!loaded) return std::unexpected(failure("本机身份读取失败：", loaded.error()));
  if (!*loaded) return std::unexpected("请先初始化本机身份");
  return saved_answer(*file, with_renewed_temp_code(**loaded), false, "临时密码写入失败：");
}

CommandResult reset_local_password_at(const std::filesystem::path& path,
                                      std::optional<std::string> password) {
  // A long-lived code opens this machine to anyone who holds it: a given one must have the
  // full form, also when it founds a new identity (a short or empty code would be guessed).
  if (password && password->empty()) password.reset();
  if (password && !identity::is_valid_access_code(*password)) {
    return std::unexpected(std::string(kInvalidLongLivedCode));
  }
  auto file = lock_file(path);
  if (!file) return std::unexpected(failure("本机身份读取失败：", file.error()));
  auto loaded = file->load();
  if (!loaded) return std::unexpected(failure("本机身份读取失败：", loaded.error()));
  if (*loaded) {
    const auto code = password ? *password : identity::generate_access_code();
    return saved_answer(*file, (*loaded)->with_access_code(code), false, "本机身份写入失败：");
  }
  auto generated = identity::HostIdentity::generate(std::nullopt, std::move(password));
  return saved_answer(*file, with_renewed_temp_code(generated.identity), true,
                      "本机身份写入失败：");
}

asio::awaitable<CommandResult> local_identity_command(CommandContext /*ctx*/, Json /*args*/) {
  // Named first: g++ 12 destroys a lambda written inside a co_await expression twice.
  auto job = [] { return local_identity_at(identity::default_identity_path()); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

asio::awaitable<CommandResult> refresh_temp_password_command(CommandContext /*ctx*/,
                                                             Json /*args*/) {
  auto job = [] { return refresh_temp_password_at(identity::default_identity_path()); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

asio::awaitable<CommandResult> reset_local_password_command(CommandContext /*ctx*/, Json args) {
  auto password = optional_arg<std::string>(args, "reset_local_password", "password");
  if (!password) co_return std::unexpected(std::move(password.error()));
  auto job = [password = std::move(*password)]() mutable {
    return reset_local_password_at(identity::default_identity_path(), std::move(password));
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

void register_identity_commands(CommandTable& table) {
  table.add_async("local_identity", local_identity_command);
  table.add_async("refresh_temp_password", refresh_temp_password_command);
  table.add_async("reset_local_password", reset_local_password_command);
}

}  // namespace ov::desktop
