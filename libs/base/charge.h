#pragma once
// A move-only handle on something counted against an owner: a place in a ledger, descriptors
// held, bytes queued for a user, a turn in a gate. What it holds is given back exactly once,
// by its destructor (or reset()), whatever ends its holder: a normal return, an exception or
// an aborted task unwinding. A moved-from or default handle holds nothing.
//
// `Policy` says what the handle holds:
//   using Owner = ...;  // a pointer (raw or shared) to what counts; null for nothing held
//   using Token = ...;  // what identifies the charge to its owner (an id, a key, a count)
//   static void give_back(Owner& owner, Token& token) noexcept;  // owner is never null

#include <utility>

namespace ov {

template <class Policy>
class Charge {
 public:
  using Owner = typename Policy::Owner;
  using Token = typename Policy::Token;

  Charge() = default;
  /// Holds `token` against `owner` (null: nothing is held).
  Charge(Owner owner, Token token) noexcept : owner_(std::move(owner)), token_(std::move(token)) {}
  Charge(Charge&& other) noexcept
      : owner_(std::exchange(other.owner_, Owner{})),
        token_(std::exchange(other.token_, Token{})) {}
  Charge& operator=(Charge&& other) noexcept {
    if (this != &other) {
      reset();
      owner_ = std::exchange(other.owner_, Owner{});
      token_ = std::exchange(other.token_, Token{});
    }
    return *this;
  }
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;
  ~Charge() { reset(); }

  /// Gives back what is held now; afterwards nothing is.
  void reset() noexcept {
    if (!owner_) return;
    Owner owner = std::exchange(owner_, Owner{});
    Token token = std::exchange(token_, Token{});
    Policy::give_back(owner, token);
  }

  /// Hands what is held to the caller, who gives it back its own way (a check that ends
  /// with an outcome of its own); afterwards nothing is held.
  std::pair<Owner, Token> take() noexcept {
    return {std::exchange(owner_, Owner{}), std::exchange(token_, Token{})};
  }

  explicit operator bool() const noexcept { return static_cast<bool>(owner_); }
  const Owner& owner() const noexcept { return owner_; }
  const Token& token() const noexcept { return token_; }

 private:
  Owner owner_{};
  Token token_{};
};

}  // namespace ov
