#include "desktop/update/update_url.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/utf8.h"

namespace ov::desktop::update {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Frees the curl-allocated text on every path out of `part`, including a throw while copying it.
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// Any failure or missing part yields an empty string, so an address without a scheme or host fails
// the comparisons below.
std::string part(CURLU* url, CURLUPart which) {
  CurlText got;
  if (curl_url_get(url, which, &got.text, 0) != CURLUE_OK || got.text == nullptr) return {};
  return got.text;
}

/// The scheme rule on a parsed address; its normalised text when allowed.
std::expected<std::string, std::string> allowed(CURLU* url) {
  auto scheme = part(url, CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(std::string("更新地址只允许 http 或 https"));
  }
  if (scheme == "http" && part(url, CURLUPART_HOST) != "127.0.0.1") {
    return std::unexpected(std::string("更新地址只允许 https（明文 http 仅限 127.0.0.1）"));
  }
  // Callers fetch and compare this rewritten text, not the input they gave.
  auto text = part(url, CURLUPART_URL);
  if (text.empty()) return std::unexpected(std::string("更新地址非法：无法写出地址"));
  return text;
}

std::expected<UrlHandle, std::string> parse(const std::string& text, CURLU* base) {
  UrlHandle url(base != nullptr ? curl_url_dup(base) : curl_url());
  if (!url) return std::unexpected(std::string("更新地址非法：内存不足"));
  // Only the schemes we fetch are accepted as such; anything else still parses (with the
  // flag) so that the scheme rule gives its own text.
  auto rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return std::unexpected(fmt::format("更新地址非法：{}", curl_url_strerror(rc)));
  }
  return url;
}

}  // namespace

// Precedence: a non-blank `given`, then a non-blank environment value, then the built-in address.
// A blank `given` falls through to the next choice.
std::string update_manifest_url(const std::optional<std::string>& given) {
  if (given) {
    auto trimmed = trim_unicode_space(*given);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (const char* env = std::getenv("OVALINK_UPDATE_URL")) {
    auto trimmed = trim_unicode_space(env);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(kBuiltInManifestUrl);
}

std::expected<std::string, std::string> check_update_url(std::string_view text) {
  // No base, so relative text fails to parse.
  auto url = parse(std::string(trim_unicode_space(text)), nullptr);
  if (!url) return std::unexpected(url.error());
  return allowed(url->get());
}

std::expected<std::string, std::string> resolve_redirect(const std::string& base,
                                                         const std::string& location) {
  // The base is parsed again on each call, and it must itself parse for any redirect to resolve.
  auto from = parse(base, nullptr);
  if (!from) return std::unexpected(from.error());
  auto to = parse(location, from->get());
  if (!to) return std::unexpected(to.error());
  return allowed(to->get());
}

}  // namespace ov::desktop::update
