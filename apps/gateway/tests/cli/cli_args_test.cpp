/*
 * Checks how the gateway's command line is parsed into Args: the server options with their
 * defaults, the global --db, each admin subcommand's record with its defaults, and the refusals. A
 * successful parse holds either no command, which means run the server, or one alternative in
 * command->value. A stop carries the text to print and an exit code: 2 for errors, 0 for help.
 * Parsing only shapes values; checks such as the role name or the grant level happen when the
 * command runs.
 */
#include "gateway/cli/cli_args.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "crypto/credential.h"

#include "tests/support/cli_case_helpers.h"

namespace ov::gateway {
namespace {

using testsupport::endpoint;
using testsupport::joined;
using C = AdminCommand;

std::expected<Args, cli::ParseStop> parse(std::vector<std::string> items) {
  // A program path fills the argv[0] slot, since the parser takes a whole argv.
  items.insert(items.begin(), "/usr/bin/ovalink");
  return parse_gateway_args(items);
}

TEST(GatewayCliArgsTest, NoArgumentsRunTheServerWithTheDefaults) {
  auto args = parse({});
  ASSERT_TRUE(args) << args.error().text;
  EXPECT_EQ(args->bind, endpoint("0.0.0.0", 42117));
  // The default token pass is a fixed ten-character text from the credential library.
  EXPECT_EQ(args->token_pass, crypto::kDefaultTokenPass);
  EXPECT_EQ(crypto::kDefaultTokenPass.size(), 10u);
  EXPECT_FALSE(args->db);
  EXPECT_FALSE(args->command);

  // A value may follow as a separate word or after '=', and an IPv6 bind address goes in brackets.
  auto given = parse({"--bind", "[::]:42117", "--token-pass", "pass phrase", "--db=gw.db"});
  ASSERT_TRUE(given) << given.error().text;
  EXPECT_EQ(given->bind, endpoint("::", 42117));
  EXPECT_EQ(given->token_pass, "pass phrase");
  EXPECT_EQ(given->db, "gw.db");
  EXPECT_FALSE(given->command);
  EXPECT_EQ(parse({"--bind", "127.0.0.1:9000"})->bind, endpoint("127.0.0.1", 9000));
}

TEST(GatewayCliArgsTest, DbIsGlobalAndBindIsNot) {
  // --db is accepted on either side of the subcommand and lands in the same field.
  for (const auto& items : std::vector<std::vector<std::string>>{{"--db", "x.db", "user-list"},
                                                                 {"user-list", "--db", "x.db"}}) {
    auto args = parse(items);
    ASSERT_TRUE(args) << joined(items) << args.error().text;
    EXPECT_EQ(args->db, "x.db") << joined(items);
    ASSERT_TRUE(args->command);
    EXPECT_TRUE(std::holds_alternative<C::UserList>(args->command->value));
  }
  auto plain = parse({"user-list"});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->db);
}

TEST(GatewayCliArgsTest, SubcommandRecordsAndDefaults) {
  auto add = parse({"user-add", "--name", "alice", "--password", "secret1"});
  ASSERT_TRUE(add) << add.error().text;
  const auto& a = std::get<C::UserAdd>(add->command->value);
  EXPECT_EQ(a.name, "alice");
  EXPECT_EQ(a.password, "secret1");
  EXPECT_EQ(a.role, "operator");
  // Values are kept exactly as given, and role root passes parsing although running user-add
  // refuses it.
  const auto as_given = parse({"user-add", "--name", " a ", "--password", "x", "--role", "root"});
  ASSERT_TRUE(as_given);
  const auto& g = std::get<C::UserAdd>(as_given->command->value);
  EXPECT_EQ(g.name + "|" + g.password + "|" + g.role, " a |x|root");  // texts are not trimmed

  const auto disable = parse({"user-disable", "--user-id", "5"});
  ASSERT_TRUE(disable);
  EXPECT_EQ(std::get<C::UserDisable>(disable->command->value).user_id, 5);
  EXPECT_FALSE(std::get<C::UserDisable>(disable->command->value).enable);
  // The equals form lets a value begin with '-', and INT64_MIN fits the signed 64-bit id. --enable
  // is a flag and takes no value.
  const auto enable = parse({"user-disable", "--enable", "--user-id=-9223372036854775808"});
  ASSERT_TRUE(enable);
  EXPECT_EQ(std::get<C::UserDisable>(enable->command->value).user_id, INT64_MIN);
  EXPECT_TRUE(std::get<C::UserDisable>(enable->command->value).enable);

  const auto passwd = parse({"user-passwd", "--user-id", "2", "--password", "密码"});
  ASSERT_TRUE(passwd);
  EXPECT_EQ(std::get<C::UserPasswd>(passwd->command->value).user_id, 2);
  EXPECT_EQ(std::get<C::UserPasswd>(passwd->command->value).password, "密码");

  EXPECT_EQ(std::get<C::GroupAdd>(parse({"group-add", "--name", "办公室"})->command->value).name,
            "办公室");
  EXPECT_TRUE(std::holds_alternative<C::GroupList>(parse({"group-list"})->command->value));

  // The device id is unsigned 32-bit, so 4294967295 is the largest accepted.
  const auto set = parse({"group-set", "--device-id", "4294967295", "--group", "lab"});
  ASSERT_TRUE(set);
  EXPECT_EQ(std::get<C::GroupSet>(set->command->value).device_id, 4294967295u);
  EXPECT_EQ(std::get<C::GroupSet>(set->command->value).group, "lab");

  const auto grant = parse({"grant", "--user", "alice", "--group", "lab"});
  ASSERT_TRUE(grant);
  EXPECT_EQ(std::get<C::Grant>(grant->command->value).level, 1);
  EXPECT_EQ(std::get<C::Grant>(
                parse({"grant", "--user", "a", "--group", "g", "--level", "3"})->command->value)
                .level,
            3);

  EXPECT_EQ(std::get<C::Audit>(parse({"audit"})->command->value).limit, 50);
  EXPECT_EQ(std::get<C::Audit>(parse({"audit", "--limit=-1"})->command->value).limit, -1);
  EXPECT_EQ(std::get<C::Sessions>(parse({"sessions"})->command->value).limit, 20);
  EXPECT_EQ(std::get<C::Sessions>(parse({"sessions", "--limit", "0"})->command->value).limit, 0);
}

// The host prints its id with its MAC short code; the gateway keeps only the number.
TEST(GatewayCliArgsTest, GroupSetTakesTheDeviceIdAsTheHostPrintsIt) {
  // A device id may carry a suffix after '-' of exactly six hex digits in either case. The suffix
  // is checked and then dropped, and only the number is kept.
  const std::pair<const char*, std::uint32_t> taken[] = {
      {"978647331-218A9D", 978647331u},
      {"978647331-218a9d", 978647331u},
      {"978647331", 978647331u},
      {"0-000000", 0u},
  };
  for (const auto& [text, id] : taken) {
    const auto set = parse({"group-set", "--device-id", text, "--group", "lab"});
    ASSERT_TRUE(set) << text << "\n" << set.error().text;
    EXPECT_EQ(std::get<C::GroupSet>(set->command->value).device_id, id) << text;
  }
  // The suffix must have exactly six digits, and the number still gets its own range check when
  // the suffix is valid.
  const std::pair<const char*, const char*> refused[] = {
      {"978647331-218A9",
       "the part after '-' must be the host's 6-digit MAC short code, as in "
       "978647331-1A2B3C"},
      {"978647331-",
       "the part after '-' must be the host's 6-digit MAC short code, as in "
       "978647331-1A2B3C"},
      {"4294967296-218A9D", "4294967296 is not in 0..4294967295"},
      {"nine", "not a decimal number"},
  };
  for (const auto& [text, reason] : refused) {
    const auto set = parse({"group-set", "--device-id", text, "--group", "lab"});
    ASSERT_FALSE(set) << text;
    EXPECT_EQ(set.error().exit_code(), 2) << text;
    // Each refusal names the value, the option with its placeholder, and the reason, on its first
    // line.
    EXPECT_TRUE(set.error().text.starts_with("error: invalid value '" + std::string(text) +
                                             "' for '--device-id <DEVICE_ID>': " + reason + "\n"))
        << set.error().text;
  }
}

TEST(GatewayCliArgsTest, RefusedCommandLinesExitWithTwo) {
  // Refused here: a host name or a missing port in --bind, server options after a subcommand, an
  // unknown subcommand or a stray word, missing required options, non-numbers and out-of-range
  // numbers, a value given to the --enable flag, '-1' and '+1' as separate words, an option given
  // twice even on both sides of the subcommand, an empty --db, two subcommands, and --version.
  const std::vector<std::vector<std::string>> rows = {
      {"--bind", "localhost:42117"},
      {"--bind", "127.0.0.1"},
      {"user-list", "--bind", "127.0.0.1:9000"},
      {"user-list", "--token-pass", "x"},
      {"user-lst"},
      {"user-list", "extra"},
      {"user-add", "--name", "alice"},
      {"user-add", "--password", "secret1"},
      {"user-disable"},
      {"user-disable", "--user-id", "five"},
      {"user-disable", "--user-id", "1", "--enable=yes"},
      {"user-disable", "--user-id", "9223372036854775808"},
      {"group-set", "--device-id", "4294967296", "--group", "lab"},
      {"group-set", "--device-id", "-1", "--group", "lab"},
      {"grant", "--user", "alice"},
      {"grant", "--user", "a", "--group", "g", "--level", "1.5"},
      {"audit", "--limit", "-1"},
      {"audit", "--limit", "+1"},
      {"sessions", "--limit", "20", "--limit", "30"},
      {"--db", "a.db", "user-list", "--db", "b.db"},
      {"--db", ""},
      {"user-list", "group-list"},
      {"--version"},
  };
  for (const auto& items : rows) {
    auto args = parse(items);
    ASSERT_FALSE(args) << joined(items);
    EXPECT_EQ(args.error().exit_code(), 2) << joined(items) << "\n" << args.error().text;
    EXPECT_TRUE(args.error().text.starts_with("error: ")) << joined(items);
  }
}

TEST(GatewayCliArgsTest, HelpListsTheOptionsAndSubcommandsInOrder) {
  // --help, -h and help all stop the parse with exit code 0 and the help text as the stop's text.
  for (const auto& items : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
    auto help = parse(items);
    ASSERT_FALSE(help);
    EXPECT_EQ(help.error().exit_code(), 0) << joined(items);
  }
  const std::string text = parse({"--help"}).error().text;
  EXPECT_TRUE(text.starts_with("Vantorra 中继\n")) << text;
  std::size_t at = 0;
  // These fragments may appear anywhere; only the subcommand names below are checked for order.
  for (const std::string fragment :
       {"--bind <BIND>", "监听地址（运行模式）", "[default: 0.0.0.0:42117]",
        "--token-pass <TOKEN_PASS>", "[default: ovalink-gw]", "--db <DB>",
        "管理面数据库路径（启用用户/ACL/审计；管理子命令必填）"}) {
    const auto found = text.find(fragment);
    EXPECT_NE(found, std::string::npos) << fragment << "\n" << text;
  }
  for (const std::string name :
       {"user-add", "user-list", "user-disable", "user-passwd", "group-add", "group-list",
        "group-set", "grant", "audit", "sessions"}) {
    // Each search starts where the last name was found, so the names must appear in this order.
    // The surrounding spaces keep a name from matching inside a longer word.
    const auto found = text.find("  " + name + " ", at);
    ASSERT_NE(found, std::string::npos) << name << "\n" << text;
    at = found;
  }
  // A subcommand's own help, reached by --help after it or by help before it, lists its options
  // and defaults and the global --db.
  const std::string add_help = parse({"user-add", "--help"}).error().text;
  for (const std::string fragment :
       {"创建用户（argon2id 口令哈希）", "--name <NAME>", "口令（≥6 字符）",
        "角色：admin / operator / viewer", "[default: operator]", "--db <DB>"}) {
    EXPECT_NE(add_help.find(fragment), std::string::npos) << fragment << "\n" << add_help;
  }
  const std::string grant_help = parse({"help", "grant"}).error().text;
  EXPECT_NE(grant_help.find("1=观察 2=完全控制"), std::string::npos) << grant_help;
  EXPECT_NE(grant_help.find("[default: 1]"), std::string::npos) << grant_help;
}

}  // namespace
}  // namespace ov::gateway
