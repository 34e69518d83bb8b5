/*
 * Tests the label-based key derivations: the five labels are distinct, each label gives its own
 * key, and the v2 proof flow works end to end. ProofTest plays both ends of a handshake over a
 * real X25519 exchange. The controller derives a session key from its credential text and sends a
 * proof. The host holds only SHA-256 digests of its credentials and must find which digest the
 * proof was made with.
 */
#include "crypto/kdf.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "crypto/credential.h"
#include "crypto/hash.h"
#include "crypto/labels.h"
#include "crypto/proof.h"
#include "crypto/random.h"
#include "crypto/x25519.h"
#include "test_hex.h"

namespace ov::crypto {
namespace {

const std::string_view kLabels[] = {kRelayLegacyLabel, kDirectV1Label, kDirectV2Label,
                                    kBridgeV2Label, kBridgeV1Label};

TEST(LabelsTest, FiveDistinctAsciiTexts) {
  std::set<std::string_view> seen(std::begin(kLabels), std::end(kLabels));
  EXPECT_EQ(seen.size(), 5u);
  for (auto label : kLabels) {
    // Every character must be printable ASCII, 0x20 through 0x7e.
    for (char c : label) EXPECT_TRUE(c > 0x1f && c < 0x7f) << label;
  }
}

TEST(KdfTest, ProofKeyIsJointKeyOverTheCredentialDigest) {
  // Eight rounds of random inputs, each checked under all five labels.
  for (int round = 0; round < 8; ++round) {
    const Bytes32 shared = random_32();
    const Bytes32 credential = random_32();
    for (auto label : kLabels) {
      // The proof key must equal the joint key over the credential's SHA-256 digest. That is what
      // lets a host holding only digests derive the same key.
      EXPECT_EQ(derive_proof_key(shared, credential, label),
                derive_joint_key(shared, sha256(ByteView(credential)), label))
          << label;
    }
  }
}

TEST(KdfTest, EveryLabelGivesADifferentKey) {
  const Bytes32 a = testing::iota32(1);
  const Bytes32 b = testing::iota32(99);
  std::set<std::string> keys;
  for (auto label : kLabels) {
    keys.insert(to_hex(derive_key(a, label).bytes()));
    keys.insert(to_hex(derive_joint_key(a, b, label).bytes()));
  }
  // Five labels with two derivations each give ten keys, and all ten must differ.
  EXPECT_EQ(keys.size(), 10u);
  // The joint key depends on the order of its two inputs.
  EXPECT_FALSE(derive_joint_key(a, b, kDirectV2Label) == derive_joint_key(b, a, kDirectV2Label));
}

// Both ends of a v2 handshake, each with only what it really holds: the controller has
// the credential text, the host has the digests of its credentials.
class ProofTest : public ::testing::Test {
 protected:
  struct Controller {
    Bytes32 client_nonce;
    Bytes32 proof;
    Secret32 session_key;
  };

  // Mirrors the controller. The session key comes from its own shared secret and the key of the
  // credential text. The proof binds that key to the host's nonce and a fresh client nonce.
  Controller controller_side(std::string_view credential_text, std::string_view label) {
    Controller c;
    c.client_nonce = random_32();
    c.session_key =
        derive_proof_key(controller_shared_.bytes(), key_from_text(credential_text), label);
    c.proof = proof_digest(c.session_key.bytes(), host_nonce_, c.client_nonce);
    return c;
  }

  KeyPair host_pair_ = generate_keypair();
  KeyPair controller_pair_ = generate_keypair();
  // value() throws if the exchange reports an error, which fails the fixture setup.
  Secret32 host_shared_ =
      x25519_shared(host_pair_.secret.bytes(), controller_pair_.public_key).value();
  Secret32 controller_shared_ =
      x25519_shared(controller_pair_.secret.bytes(), host_pair_.public_key).value();
  Bytes32 host_nonce_ = random_32();

  // An access code, a short temporary code and a 64-digit hex token. key_from_text hashes the
  // first two and decodes the token.
  const std::string long_term_ = "K7M2P9QX";
  const std::string temporary_ = "4HT8WQ";
  const std::string token_ = to_hex(random_32());
};

TEST_F(ProofTest, HostFindsTheCredentialThatWasUsed) {
  // Both ends must agree on the shared secret, or no proof can match.
  ASSERT_EQ(host_shared_, controller_shared_);
  const std::vector<Bytes32> candidates = {sha256(ByteView(key_from_text(long_term_))),
                                           sha256(ByteView(key_from_text(temporary_))),
                                           sha256(ByteView(key_from_text(token_)))};
  const std::pair<std::string, std::size_t> rows[] = {
      {long_term_, 0}, {temporary_, 1}, {token_, 2}};
  for (const auto& [text, index] : rows) {
    for (auto label : {kDirectV2Label, kBridgeV2Label}) {
      const Controller c = controller_side(text, label);
      auto found = find_proof_key(candidates, host_shared_.bytes(), label, host_nonce_,
                                  c.client_nonce, c.proof);
      ASSERT_TRUE(found) << text << " " << label;
      // The index says which digest should be found, so a match on the wrong candidate fails.
      EXPECT_EQ(*found, candidates[index]) << text;
      // The host's session key from the matched digest equals the controller's.
      EXPECT_EQ(derive_joint_key(host_shared_.bytes(), *found, label), c.session_key) << text;
    }
  }
}

TEST_F(ProofTest, NoMatch) {
  const std::vector<Bytes32> candidates = {sha256(ByteView(key_from_text(long_term_)))};
  const Controller good = controller_side(long_term_, kDirectV2Label);
  struct Row {
    const char* name;
    std::span<const Bytes32> candidates;
    std::string_view label;
    Bytes32 host_nonce;
    Bytes32 proof;
  };
  Bytes32 flipped = good.proof;
  // Flipping the lowest bit of the last byte is enough to make the proof fail.
  flipped[31] ^= 1;
  const Controller wrong_code = controller_side("WRONG123", kDirectV2Label);
  // Each row changes one input from the good proof: an empty list, another label, a new host
  // nonce, an altered proof, or a proof made from a credential the host does not hold.
  const Row rows[] = {
      {"no candidates", {}, kDirectV2Label, host_nonce_, good.proof},
      {"other label", candidates, kBridgeV2Label, host_nonce_, good.proof},
      {"other host nonce", candidates, kDirectV2Label, random_32(), good.proof},
      {"flipped proof bit", candidates, kDirectV2Label, host_nonce_, flipped},
      {"unknown credential", candidates, kDirectV2Label, host_nonce_, wrong_code.proof},
  };
  for (const auto& row : rows) {
    EXPECT_FALSE(find_proof_key(row.candidates, host_shared_.bytes(), row.label, row.host_nonce,
                                good.client_nonce, row.proof))
        << row.name;
  }
}

TEST_F(ProofTest, SameDigestTwiceMatchesOnce) {
  const Bytes32 digest = sha256(ByteView(key_from_text(long_term_)));
  // The matching digest appears twice. find_proof_key must still succeed and return that digest.
  const std::vector<Bytes32> candidates = {sha256(ByteView(key_from_text("other"))), digest,
                                           digest};
  const Controller c = controller_side(long_term_, kDirectV2Label);
  auto found = find_proof_key(candidates, host_shared_.bytes(), kDirectV2Label, host_nonce_,
                              c.client_nonce, c.proof);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, digest);
}

TEST(ProofDigestTest, IsSha256OfTheThreeParts) {
  const Bytes32 a = testing::iota32(0), b = testing::iota32(32), c = testing::iota32(64);
  Bytes joined;
  // Joins a, b and c in that order, 96 bytes in all, which pins the order of proof_digest's
  // arguments.
  for (const auto* part : {&a, &b, &c}) joined.insert(joined.end(), part->begin(), part->end());
  EXPECT_EQ(proof_digest(a, b, c), sha256(ByteView(joined)));
}

}  // namespace
}  // namespace ov::crypto
