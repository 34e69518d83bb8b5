/*
 * Performs one bounded HTTP(S) GET and follows redirects by hand. Each hop gets a new curl easy
 * handle, and `on_body` streams that hop's body into the shared `response` through a `Sink` that
 * enforces the cap. After a clean transfer the code reads the status and the redirect target. A
 * 3xx that carries a target goes through `resolve_redirect` before the next hop is fetched; any
 * other answer is returned with `final_url` set. The curl global init runs once, before the first
 * handle is made.
 */
#include "desktop/update/http_get.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "desktop/update/update_url.h"

namespace ov::desktop::update {
namespace {

constexpr long kConnectTimeoutMs = 8'000;
constexpr long kRequestTimeoutMs = 180'000;
// `hop` starts at 0, so up to 10 redirects are followed; an 11th 3xx ends the call as a Transport
// failure.
constexpr int kMaxRedirects = 10;
constexpr const char* kUserAgent = "Vantorra/0.2.0";

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// Per-hop state passed to `on_body` via CURLOPT_WRITEDATA. `overflow` lets `http_get` tell a cap
// abort apart from a real transfer error, and `sized` limits the reserve to the first chunk.
struct Sink {
  CURL* curl;
  std::string* body;
  std::size_t max_body;
  bool overflow = false;
  bool sized = false;
};

// Returning anything other than `n` makes curl abort the transfer with a write error. Example:
// with `max_body` 100, 90 bytes kept and a 20-byte chunk, 110 > 100, so `overflow` is set and the
// body stays at 90.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  auto n = size * count;
  if (!sink->sized) {
    // One allocation for the announced length (bounded), not a doubling series of copies.
    sink->sized = true;
    // Stays -1 when the length is unknown, so nothing is reserved.
    curl_off_t announced = -1;
    curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > 0) {
      // Capped by `max_body`, so a huge announced length cannot force a huge allocation.
      sink->body->reserve(std::min(static_cast<std::size_t>(announced), sink->max_body));
    }
  }
  // Checked before appending, so the body never exceeds `max_body`; exactly `max_body` bytes is
  // allowed.
  if (sink->body->size() + n > sink->max_body) {
    sink->overflow = true;
    return 0;  // ends the transfer
  }
  sink->body->append(data, n);
  return n;
}

void global_init_once() {
  static std::once_flag once;
  // `call_once` runs the process-wide init a single time even if several threads call `http_get`.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::expected<HttpResponse, HttpFailure> http_get(const std::string& url, std::size_t max_body) {
  global_init_once();
  HttpResponse response;
  std::string current = url;
  for (int hop = 0;; ++hop) {
    // `CurlDeleter` frees the handle at the end of each hop or on any return.
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return std::unexpected(HttpFailure{HttpFailure::Kind::Transport, "无法创建请求"});
    char error[CURL_ERROR_SIZE] = {};
    // `response` is reused across hops, so a redirect's own body must not carry over.
    response.body.clear();
    CURL* c = curl.get();
    Sink sink{c, &response.body, max_body};
    curl_easy_setopt(c, CURLOPT_URL, current.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // With following off, curl only reports the target through CURLINFO_REDIRECT_URL, and every
    // hop can be checked here first.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
    // Keeps curl from using signals, which matters when this runs off the main thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // `error` lives on this iteration's stack, which outlasts `curl_easy_perform`.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
    auto rc = curl_easy_perform(c);
    // Checked before `rc`, because a cap abort also shows up in `rc` as a write error.
    if (sink.overflow) {
      return std::unexpected(HttpFailure{HttpFailure::Kind::TooLarge, "内容过大"});
    }
    if (rc != CURLE_OK) {
      std::string text = error[0] != '\0' ? error : curl_easy_strerror(rc);
      return std::unexpected(HttpFailure{HttpFailure::Kind::Transport, std::move(text)});
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    // A 3xx without a target (such as 304) is returned as an ordinary answer.
    bool redirect = response.status >= 300 && response.status < 400 && location != nullptr;
    if (!redirect) {
      response.final_url = current;
      return response;
    }
    if (hop == kMaxRedirects) {
      return std::unexpected(HttpFailure{HttpFailure::Kind::Transport, "跳转次数过多"});
    }
    // `location` belongs to the handle, which is still alive here. The same scheme rule applies to
    // it, so a hop from https to plain http on another host is refused.
    auto next = resolve_redirect(current, location);
    if (!next)
      return std::unexpected(HttpFailure{HttpFailure::Kind::RedirectRefused, next.error()});
    current = std::move(*next);
  }
}

}  // namespace ov::desktop::update
