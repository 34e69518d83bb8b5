#pragma once
// One GET for the updater: a fresh client per call (system TLS, our user agent, 8 s to
// connect, 180 s per request), redirects followed by hand (at most 10) so that every hop
// is checked against the update address rule before it is fetched, and a bound on the
// body so that a hostile server cannot fill memory.

#include <cstddef>
#include <expected>
#include <string>

namespace ov::desktop::update {

struct HttpResponse {
  long status = 0;
  /// The address the answer came from, after redirects.
  std::string final_url;
  std::string body;
};

/// Why a GET gave no usable answer.
struct HttpFailure {
  enum class Kind {
    Transport,        ///< could not send or receive (text: the transfer's error)
    RedirectRefused,  ///< a redirect led to an address the rule refuses
    TooLarge,         ///< the body passed `max_body`
  };
  Kind kind = Kind::Transport;
  std::string text;
};

/// GETs `url` (already checked). A status outside 200..299 is an answer, not a failure.
[[nodiscard]] std::expected<HttpResponse, HttpFailure> http_get(const std::string& url,
                                                                std::size_t max_body);

}  // namespace ov::desktop::update
