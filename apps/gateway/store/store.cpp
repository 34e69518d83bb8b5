#include "gateway/store/store.h"

namespace ov::gateway {

struct Store::Impl {};

namespace {
Error store_not_built() { return Error("store: not built yet", Fault::Bug); }
}  // namespace

Result<Store> Store::open(const std::string&, UnixClock) {
  return std::unexpected(store_not_built());
}
Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

Result<std::int64_t> Store::add_user(std::string_view, std::string_view, std::string_view) const {
  return std::unexpected(store_not_built());
}
Result<std::optional<UserAuth>> Store::verify_login(std::string_view, std::string_view) const {
  return std::unexpected(store_not_built());
}
Result<crypto::Secret32> Store::issue_token(std::int64_t) const {
  return std::unexpected(store_not_built());
}
Result<std::optional<UserAuth>> Store::token_user(crypto::View32) const {
  return std::unexpected(store_not_built());
}
std::optional<std::string> Store::user_name(std::int64_t) const { return std::nullopt; }
Result<std::vector<UserRow>> Store::list_users() const {
  return std::unexpected(store_not_built());
}
Result<void> Store::set_user_disabled(std::int64_t, bool) const {
  return std::unexpected(store_not_built());
}
Result<void> Store::set_password(std::int64_t, std::string_view) const {
  return std::unexpected(store_not_built());
}
Result<void> Store::revoke_tokens(std::int64_t) const { return std::unexpected(store_not_built()); }
Result<std::int64_t> Store::ensure_group(std::string_view) const {
  return std::unexpected(store_not_built());
}
Result<std::vector<GroupRow>> Store::list_groups() const {
  return std::unexpected(store_not_built());
}
Result<void> Store::set_device_group(std::uint32_t, std::int64_t) const {
  return std::unexpected(store_not_built());
}
Result<std::optional<std::int64_t>> Store::device_group(std::uint32_t) const {
  return std::unexpected(store_not_built());
}
Result<void> Store::grant(std::int64_t, std::int64_t, std::int64_t) const {
  return std::unexpected(store_not_built());
}
Result<std::vector<GroupRight>> Store::user_groups(std::int64_t) const {
  return std::unexpected(store_not_built());
}
Result<std::optional<std::int64_t>> Store::group_level(std::int64_t, std::int64_t) const {
  return std::unexpected(store_not_built());
}
Result<void> Store::upsert_device(std::uint32_t, std::string_view, crypto::View32,
                                  crypto::View32) const {
  return std::unexpected(store_not_built());
}
Result<DeviceTokenCheck> Store::check_device_token(std::uint32_t, crypto::View32) const {
  return std::unexpected(store_not_built());
}
Result<void> Store::touch_device(std::uint32_t) const { return std::unexpected(store_not_built()); }
Result<void> Store::start_session(std::uint32_t, std::int64_t, std::uint32_t,
                                  std::string_view) const {
  return std::unexpected(store_not_built());
}
Result<void> Store::end_session(std::uint32_t, std::uint64_t, std::uint64_t,
                                std::string_view) const {
  return std::unexpected(store_not_built());
}
Result<std::vector<SessionRow>> Store::recent_sessions(std::int64_t) const {
  return std::unexpected(store_not_built());
}
void Store::audit(std::string_view, std::string_view, std::string_view) const {}
Result<std::vector<AuditRow>> Store::recent_audit(std::int64_t) const {
  return std::unexpected(store_not_built());
}

}  // namespace ov::gateway
