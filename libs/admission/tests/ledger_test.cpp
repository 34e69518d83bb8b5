#include "admission/ledger.h"

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace ov::admission {
namespace {

/// How a place stands before the newcomer arrives.
enum class Held { Silent, Hooked, Settled, SettledHooked, Proven, ProvenAfterHook };

struct Prior {
  const char* source;
  Held held;
  /// Its site; empty: the source is a site of its own.
  const char* site = "";
};

/// A newcomer from `source` in `site` meets the places `prior` (admitted in that order)
/// under `bounds`.
struct Case {
  const char* name;
  ConnectionBounds bounds;
  std::vector<Prior> prior;
  const char* source;
  const char* site;
  /// The refusal, or none when admitted.
  std::optional<Refusal> refusal;
  /// The indices in `prior` whose hooks run, in that order.
  std::vector<std::size_t> evicted;
};

ConnectionBounds bounds(std::size_t unproven, std::size_t unproven_per_source,
                        std::size_t per_source, std::size_t unproven_per_site = 100) {
  return {.open = 100,
          .unproven = unproven,
          .unproven_per_source = unproven_per_source,
          .per_source = per_source,
          .unproven_per_site = unproven_per_site};
}

TEST(LedgerTest, ANewcomerIsRefusedOrDisplacesTheOldestUnprovenOfTheFullestSourceOfTheFullestSite) {
  const Case cases[] = {
      {"proven places count against the source's bound",
       bounds(10, 5, 3),
       {{"a", Held::Proven}, {"a", Held::Proven}, {"a", Held::Hooked}},
       "a",
       "",
       Refusal::Source,
       {}},
      {"unproven places fill the source's share",
       bounds(10, 2, 5),
       {{"a", Held::Hooked}, {"a", Held::Silent}},
       "a",
       "",
       Refusal::SourceUnproven,
       {}},
      {"a host taken on trust without a hook stays in its source's share",
       bounds(10, 2, 5),
       {{"a", Held::Settled}, {"a", Held::Settled}},
       "a",
       "",
       Refusal::SourceUnproven,
       {}},
      {"proven places leave the share",
       bounds(10, 2, 5),
       {{"a", Held::Proven}, {"a", Held::Proven}},
       "a",
       "",
       std::nullopt,
       {}},
      {"a source at its share displaces nobody",
       bounds(2, 1, 5),
       {{"a", Held::Hooked}, {"b", Held::Hooked}},
       "a",
       "",
       Refusal::SourceUnproven,
       {}},
      {"at the bound the fullest source's oldest gives way",
       bounds(4, 3, 5),
       {{"b", Held::Hooked}, {"a", Held::Hooked}, {"a", Held::Hooked}, {"a", Held::Hooked}},
       "c",
       "",
       std::nullopt,
       {1}},
      {"a place without a hook is passed over for the next of its source",
       bounds(3, 3, 5),
       {{"a", Held::Silent}, {"a", Held::Hooked}, {"a", Held::Hooked}},
       "c",
       "",
       std::nullopt,
       {1}},
      {"ties go to the oldest place",
       bounds(4, 3, 5),
       {{"b", Held::Hooked}, {"a", Held::Hooked}, {"a", Held::Hooked}, {"b", Held::Hooked}},
       "c",
       "",
       std::nullopt,
       {0}},
      {"sources rank by unproven places, not by proven ones",
       bounds(3, 3, 10),
       {{"a", Held::Proven},
        {"a", Held::Proven},
        {"a", Held::Proven},
        {"a", Held::Hooked},
        {"b", Held::Hooked},
        {"b", Held::Hooked}},
       "c",
       "",
       std::nullopt,
       {4}},
      {"settled places are out of the bound and cannot be displaced",
       bounds(2, 3, 5),
       {{"a", Held::Settled}, {"a", Held::Settled}, {"b", Held::Hooked}, {"c", Held::Hooked}},
       "d",
       "",
       std::nullopt,
       {2}},
      {"a place that proved itself keeps its place",
       bounds(2, 3, 5),
       {{"a", Held::ProvenAfterHook}, {"b", Held::Hooked}, {"b", Held::Hooked}},
       "c",
       "",
       std::nullopt,
       {1}},
      {"without a hook nothing can be displaced",
       bounds(2, 3, 5),
       {{"a", Held::Silent}, {"b", Held::Silent}},
       "c",
       "",
       Refusal::Unproven,
       {}},
      {"the newcomer's own source may give way",
       bounds(2, 3, 5),
       {{"a", Held::Hooked}, {"a", Held::Hooked}},
       "a",
       "",
       std::nullopt,
       {0}},
      {"a host taken on trust gives way to a newcomer from its full source",
       bounds(10, 2, 5),
       {{"a", Held::SettledHooked}, {"a", Held::SettledHooked}},
       "a",
       "",
       std::nullopt,
       {0}},
      {"hosts taken on trust give way before unproven places of their source",
       bounds(10, 3, 5),
       {{"a", Held::Hooked}, {"a", Held::SettledHooked}, {"a", Held::SettledHooked}},
       "a",
       "",
       std::nullopt,
       {1}},
      {"a host taken on trust gives way to its own source only",
       bounds(2, 3, 5),
       {{"a", Held::SettledHooked}, {"b", Held::Hooked}, {"b", Held::Hooked}},
       "c",
       "",
       std::nullopt,
       {1}},
      {"a full source's host taken on trust and the bound's oldest both give way",
       bounds(2, 2, 5),
       {{"a", Held::SettledHooked}, {"a", Held::Hooked}, {"b", Held::Hooked}},
       "a",
       "",
       std::nullopt,
       {0, 1}},
      {"a full site's newcomer displaces its own oldest, from a fresh network too",
       bounds(10, 3, 5, 2),
       {{"x", Held::Hooked, "t"}, {"n1", Held::Hooked, "s"}, {"n2", Held::Hooked, "s"}},
       "n3",
       "s",
       std::nullopt,
       {1}},
      {"a full site's newcomer displaces the oldest of the site's fullest source",
       bounds(10, 3, 5, 3),
       {{"n1", Held::Hooked, "s"}, {"n2", Held::Hooked, "s"}, {"n2", Held::Hooked, "s"}},
       "n3",
       "s",
       std::nullopt,
       {1}},
      {"a full site with nothing evictable refuses",
       bounds(10, 3, 5, 2),
       {{"n1", Held::Silent, "s"}, {"n2", Held::Silent, "s"}},
       "n3",
       "s",
       Refusal::Site,
       {}},
      {"a full source's host taken on trust and its full site's oldest both give way",
       bounds(10, 1, 5, 1),
       {{"a", Held::SettledHooked, "s"}, {"b", Held::Hooked, "s"}},
       "a",
       "s",
       std::nullopt,
       {0, 1}},
      {"a refusal displaces nobody, not even a host taken on trust",
       bounds(10, 1, 5, 1),
       {{"a", Held::SettledHooked, "s"}, {"b", Held::Silent, "s"}},
       "a",
       "s",
       Refusal::Site,
       {}},
      {"hosts taken on trust leave their site's share",
       bounds(10, 3, 5, 1),
       {{"n1", Held::SettledHooked, "s"}},
       "n2",
       "s",
       std::nullopt,
       {}},
      {"a lone connection from another site outlives a crowd of one a network",
       bounds(3, 3, 5),
       {{"x", Held::Hooked, "t"}, {"n1", Held::Hooked, "s"}, {"n2", Held::Hooked, "s"}},
       "n3",
       "s",
       std::nullopt,
       {1}},
      {"the fullest site gives way before a fuller source of another site",
       bounds(5, 3, 5),
       {{"b", Held::Hooked, "t"},
        {"b", Held::Hooked, "t"},
        {"n1", Held::Hooked, "s"},
        {"n2", Held::Hooked, "s"},
        {"n3", Held::Hooked, "s"}},
       "c",
       "u",
       std::nullopt,
       {2}},
      {"within the fullest site its fullest source gives way",
       bounds(4, 3, 5),
       {{"n1", Held::Hooked, "s"},
        {"n2", Held::Hooked, "s"},
        {"n2", Held::Hooked, "s"},
        {"x", Held::Hooked, "t"}},
       "c",
       "u",
       std::nullopt,
       {1}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto ledger = Ledger::create(row.bounds);
    std::vector<LedgerPlace> held;
    std::vector<std::size_t> evicted;
    std::vector<std::size_t> unproven_seen;
    bool admitted = true;
    for (const Prior& prior : row.prior) {
      auto place = ledger->admit(prior.source, prior.site);
      EXPECT_TRUE(place.has_value()) << "place " << held.size() << " before the newcomer";
      if (!place) {
        admitted = false;
        break;
      }
      const std::size_t index = held.size();
      if (prior.held != Held::Silent && prior.held != Held::Settled && prior.held != Held::Proven) {
        // The hook runs outside the ledger's lock: it may look at the ledger.
        place->on_eviction([&, index] {
          evicted.push_back(index);
          unproven_seen.push_back(ledger->unproven());
        });
      }
      if (prior.held == Held::Settled || prior.held == Held::SettledHooked) place->settle();
      if (prior.held == Held::Proven || prior.held == Held::ProvenAfterHook) place->prove();
      held.push_back(std::move(*place));
    }
    if (!admitted) continue;
    const std::size_t open = ledger->open();
    auto newcomer = ledger->admit(row.source, row.site);
    if (row.refusal) {
      EXPECT_FALSE(newcomer.has_value());
      if (newcomer) continue;
      EXPECT_EQ(newcomer.error(), *row.refusal);
      EXPECT_EQ(ledger->open(), open) << "a refusal counts nothing";
    } else {
      EXPECT_TRUE(newcomer.has_value());
      EXPECT_EQ(ledger->open(), open + 1);
    }
    EXPECT_EQ(evicted, row.evicted);
    EXPECT_EQ(ledger->evicted(), row.evicted.size());
    EXPECT_LE(ledger->unproven(), row.bounds.unproven);
    // The hooks run once the newcomer is counted, outside the lock.
    EXPECT_EQ(unproven_seen, std::vector<std::size_t>(row.evicted.size(), ledger->unproven()));
  }
}

TEST(LedgerTest, APlaceStaysUnderItsSourceWhateverItProvesUntilItIsDropped) {
  auto ledger = Ledger::create(bounds(4, 3, 4));
  std::vector<LedgerPlace> held;
  for (int i = 0; i < 3; ++i) held.push_back(*ledger->admit("a"));
  const auto counts = [&] {
    return std::vector<std::size_t>{ledger->unproven(), ledger->unproven_from("a"),
                                    ledger->held_by("a"), ledger->open()};
  };
  EXPECT_EQ(counts(), (std::vector<std::size_t>{3, 3, 3, 3}));

  // Proved: out of the unproven places and the share, still under its source.
  EXPECT_EQ(held[0].prove(), Proof::Kept);
  EXPECT_EQ(held[0].prove(), Proof::Kept);
  EXPECT_EQ(counts(), (std::vector<std::size_t>{2, 2, 3, 3}));
  // Settled: out of the unproven places, still in the share; then proved, out of the share.
  held[1].settle();
  held[1].settle();
  EXPECT_EQ(counts(), (std::vector<std::size_t>{1, 2, 3, 3}));
  held[1].prove();
  held[1].settle();  // no way back
  EXPECT_EQ(counts(), (std::vector<std::size_t>{1, 1, 3, 3}));

  // The source's bound of places holds whatever its places have proved.
  held.push_back(*ledger->admit("a"));
  EXPECT_EQ(ledger->admit("a").error(), Refusal::Source);
  EXPECT_TRUE(ledger->admit("b").has_value());

  // An evicted place is unproven no longer but under its source until its holder drops it.
  bool ended = false;
  held[2].on_eviction([&ended] { ended = true; });
  held.push_back(*ledger->admit("b"));
  held.push_back(*ledger->admit("b"));
  std::optional<LedgerPlace> newcomer(*ledger->admit("c"));
  EXPECT_TRUE(ended);
  EXPECT_EQ(ledger->held_by("a"), 4u);
  EXPECT_EQ(ledger->unproven_from("a"), 1u);
  // Too late: nothing changes, and its holder learns that it is ending.
  EXPECT_EQ(held[2].prove(), Proof::Evicted);
  EXPECT_EQ(held[2].settle(), Proof::Evicted);
  EXPECT_EQ(ledger->unproven(), 4u);
  EXPECT_EQ(ledger->unproven_from("a"), 1u);

  // Dropped and moved places give their place back once.
  LedgerPlace moved = std::move(held[0]);
  held[0] = LedgerPlace();
  EXPECT_EQ(ledger->held_by("a"), 4u);
  moved = LedgerPlace();
  EXPECT_EQ(ledger->held_by("a"), 3u);
  held.clear();
  newcomer.reset();
  EXPECT_EQ(ledger->held_by("a"), 0u);
  EXPECT_EQ(ledger->unproven(), 0u);
  EXPECT_EQ(ledger->open(), 0u);
  EXPECT_EQ(ledger->ended(), 8u);
  EXPECT_EQ(ledger->evicted(), 1u);
}

TEST(LedgerTest, AnEvictedPlaceStaysEvictedWhateverItsHolderDoesNext) {
  auto ledger = Ledger::create(bounds(2, 1, 4, 2));
  int first_ends = 0;
  int later_hook_runs = 0;
  // A host taken on trust, displaced by a newcomer from its own source; an unproven place
  // displaced at the listener's bound.
  LedgerPlace trusted = *ledger->admit("a", "s");
  trusted.on_eviction([&first_ends] { ++first_ends; });
  trusted.settle();
  LedgerPlace stranger = *ledger->admit("b", "t");
  stranger.on_eviction([&first_ends] { ++first_ends; });
  LedgerPlace newcomer = *ledger->admit("a", "s");
  LedgerPlace other = *ledger->admit("c", "u");
  ASSERT_EQ(first_ends, 2);
  ASSERT_EQ(ledger->evicted(), 2u);
  ASSERT_EQ(ledger->trusted_evicted(), 1u);

  // Whatever the evicted places' tasks still do before they unwind changes nothing: they are
  // neither proven nor settled nor evictable again, and count only under their sources.
  for (LedgerPlace* evicted : {&trusted, &stranger}) {
    evicted->prove();
    evicted->settle();
    evicted->on_eviction([&later_hook_runs] { ++later_hook_runs; });
  }
  EXPECT_EQ(ledger->unproven(), 2u);
  EXPECT_EQ(ledger->unproven_from("a"), 1u);
  EXPECT_EQ(ledger->unproven_from("b"), 0u);
  EXPECT_EQ(ledger->held_by("a"), 2u);
  EXPECT_EQ(ledger->held_by("b"), 1u);
  newcomer.on_eviction([] {});
  other.on_eviction([] {});
  // The next newcomers displace the live ones, never an evicted place a second time.
  LedgerPlace third = *ledger->admit("d", "v");
  LedgerPlace fourth = *ledger->admit("e", "w");
  EXPECT_EQ(later_hook_runs, 0);
  EXPECT_EQ(ledger->evicted(), 4u);

  trusted = LedgerPlace();
  stranger = LedgerPlace();
  newcomer = LedgerPlace();
  other = LedgerPlace();
  third = LedgerPlace();
  fourth = LedgerPlace();
  EXPECT_EQ(ledger->open(), 0u);
  EXPECT_EQ(ledger->unproven(), 0u);
  EXPECT_EQ(ledger->held_by("a"), 0u);
  EXPECT_EQ(ledger->ended(), 6u);
}

TEST(LedgerTest, DescriptorsHeldBesidePlacesCountAsOpenUntilDropped) {
  auto ledger = Ledger::create(ConnectionBounds{6, 3, 3, 6});
  std::optional<LedgerPlace> a(*ledger->admit());
  std::optional<DescriptorHold> pipes = ledger->hold_descriptors(4);
  ASSERT_TRUE(pipes.has_value());
  EXPECT_EQ(ledger->open(), 5u);
  // Past the bound nothing is held; the listener stops at the bound.
  EXPECT_FALSE(ledger->hold_descriptors(2).has_value());
  std::optional<LedgerPlace> b(*ledger->admit());
  EXPECT_TRUE(ledger->full());

  // A moved hold gives its places back once.
  DescriptorHold moved = std::move(*pipes);
  pipes.reset();
  EXPECT_EQ(ledger->open(), 6u);
  moved = std::move(*ledger->hold_descriptors(0));
  EXPECT_EQ(ledger->open(), 2u);
  EXPECT_EQ(ledger->ended(), 0u);  // no connection ended
}

TEST(LedgerTest, KeptPlacesLeaveTheReserveSoThatANewcomerAlwaysGetsIn) {
  // Ten places, four of them unproven at most, five kept back for newcomers.
  auto ledger = Ledger::create(
      {.open = 10, .unproven = 4, .unproven_per_source = 4, .per_source = 10, .reserve = 5});
  std::vector<LedgerPlace> kept;
  for (int i = 0; i < 2; ++i) {
    kept.push_back(*ledger->admit("a"));
    EXPECT_EQ(kept.back().prove(), Proof::Kept);
  }
  kept.push_back(*ledger->admit("a"));
  EXPECT_EQ(kept.back().settle(), Proof::Kept);
  EXPECT_TRUE(ledger->can_keep(2));
  std::optional<DescriptorHold> pipes = ledger->hold_descriptors(2);
  ASSERT_TRUE(pipes.has_value());
  EXPECT_EQ(ledger->kept(), 5u);
  EXPECT_FALSE(ledger->can_keep(1));

  // Past the reserve: nothing more is kept, a place that would be stays unproven.
  EXPECT_FALSE(ledger->hold_descriptors(1).has_value());
  bool ended = false;
  LedgerPlace late = *ledger->admit("b");
  late.on_eviction([&ended] { ended = true; });
  EXPECT_EQ(late.prove(), Proof::Unkept);
  EXPECT_EQ(late.settle(), Proof::Unkept);
  EXPECT_EQ(ledger->unproven(), 1u);
  EXPECT_EQ(ledger->kept(), 5u);
  // A settled place proves itself without taking more; proving again changes nothing.
  EXPECT_EQ(kept[2].prove(), Proof::Kept);
  EXPECT_EQ(kept[0].prove(), Proof::Kept);
  EXPECT_EQ(ledger->kept(), 5u);

  // The unproven places stay free for newcomers: the listener never stops for the kept,
  // and at the unproven bound a newcomer displaces the unproven one that could not prove.
  std::vector<LedgerPlace> newcomers;
  for (int i = 0; i < 3; ++i) newcomers.push_back(*ledger->admit("c"));
  EXPECT_FALSE(ledger->full());
  EXPECT_FALSE(ended);
  auto newcomer = ledger->admit("d");
  ASSERT_TRUE(newcomer.has_value());
  EXPECT_TRUE(ended);

  // Kept places given back make room again.
  pipes.reset();
  EXPECT_EQ(newcomers.front().prove(), Proof::Kept);
  kept.clear();
  EXPECT_EQ(ledger->kept(), 1u);
}

}  // namespace
}  // namespace ov::admission
