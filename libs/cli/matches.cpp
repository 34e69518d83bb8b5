/*
 * Stores parse results as a flat list of name, value and given-flag entries, searched linearly by
 * name, plus the chosen subcommand's result held by shared pointer.
 */
#include "cli/matches.h"

#include "cli/value_check.h"

namespace ov::cli {

const Matches::Entry* Matches::find(std::string_view name) const {
  for (const Entry& entry : entries_) {
    // The first match wins; set() appends without checking, so a repeated name would be shadowed
    // by its earlier entry.
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

bool Matches::contains(std::string_view name) const {
  const Entry* entry = find(name);
  return entry != nullptr && entry->given;
}

std::optional<std::string> Matches::text(std::string_view name) const {
  const Entry* entry = find(name);
  if (entry == nullptr) return std::nullopt;
  return entry->value;
}

std::optional<std::uint64_t> Matches::number(std::string_view name) const {
  const Entry* entry = find(name);
  // An entry with no value, such as a flag or an option without default, counts as absent for
  // number reads.
  if (entry == nullptr || !entry->value) return std::nullopt;
  return parse_decimal(*entry->value, UINT64_MAX);
}

std::optional<std::int64_t> Matches::signed_number(std::string_view name) const {
  const Entry* entry = find(name);
  if (entry == nullptr || !entry->value) return std::nullopt;
  return parse_signed_decimal(*entry->value);
}

void Matches::set(std::string name, std::optional<std::string> value, bool given) {
  entries_.push_back(Entry{std::move(name), std::move(value), given});
}

void Matches::set_subcommand(std::string name, Matches sub) {
  subcommand_name_ = std::move(name);
  subcommand_ = std::make_shared<const Matches>(std::move(sub));
}

}  // namespace ov::cli
