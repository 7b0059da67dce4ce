/*
 * Checks how the outcomes of checking and repairing files are held, tallied and turned into a
 * dict. Small builders make field sets and result objects, and the tests change fields before
 * constructing from them. Single results then go into the deep collectors, which keep them by path
 * and add up counters, with separate pre-repair and post-repair figures where repairs are
 * involved. The records share one storage index, so looking one up by it has to choose between
 * several.
 */
#include "node/core/check_results.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/core/uri.hpp"
#include "node/util/assertutil.hpp"
#include "node/util/base32.hpp"

// GCC 12 reports false "may be used uninitialized" warnings inside
// std::variant when many Values are built in one initializer.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace merva {
namespace {

// A server whose names and id come from one string, so the ids expected in the dict can be written
// as plain text.
class FakeServer final : public IDisplayableServer {
 public:
  explicit FakeServer(std::string id) : id_(std::move(id)) {}
  std::string get_nickname() const override { return "nick-" + id_; }
  std::string get_name() const override { return id_; }
  std::string get_longname() const override { return id_; }
  Bytes get_serverid() const override { return to_bytes(id_); }

 private:
  std::string id_;
};

// The tests compare servers through these pointers, so equality means the same object and not an
// equal id.
const ServerPtr ALICE = std::make_shared<FakeServer>("alice");
const ServerPtr BOB = std::make_shared<FakeServer>("bob");
const Bytes SI(16, 0x42);

std::shared_ptr<const IURI> verify_cap() {
  return std::make_shared<const CHKFileVerifierURI>(SI, Bytes(32, 1), 3, 10, 1000);
}

// Gives fields that the constructor accepts unless healthy is set without recoverable; counts and
// lists keep their defaults for the test to fill in.
CheckResultsFields fields(bool healthy, bool recoverable, Bytes storage_index = SI) {
  CheckResultsFields f;
  f.uri = verify_cap();
  f.storage_index = std::move(storage_index);
  f.healthy = healthy;
  f.recoverable = recoverable;
  return f;
}

std::shared_ptr<const CheckResults> results(bool healthy, bool recoverable,
                                            std::vector<ShareLocator> corrupt = {},
                                            Bytes storage_index = SI) {
  CheckResultsFields f = fields(healthy, recoverable, std::move(storage_index));
  // The count is read before the list is moved away, since a moved-from vector can no longer be
  // relied on to hold the shares.
  f.count_corrupt_shares = corrupt.size();
  f.list_corrupt_shares = std::move(corrupt);
  return std::make_shared<const CheckResults>(std::move(f));
}

// With no summary given, the text follows the healthy flag alone: the two unhealthy cases differ
// in recoverable and read the same.
TEST(CheckResults, DefaultAndGivenSummaries) {
  EXPECT_EQ(results(true, true)->get_summary(), "healthy");
  EXPECT_EQ(results(false, true)->get_summary(), "not healthy");
  EXPECT_EQ(results(false, false)->get_summary(), "not healthy");

  CheckResultsFields given = fields(false, true);
  // A summary may be bytes or text; bytes are taken as UTF-8, here with c3 a9 as one character.
  given.summary = to_bytes("caf\xc3\xa9 missing 2 shares");
  EXPECT_EQ(CheckResults(given).get_summary(), "caf\xc3\xa9 missing 2 shares");
  given.summary = std::string("Healthy enough");
  EXPECT_EQ(CheckResults(given).get_summary(), "Healthy enough");
}

TEST(CheckResults, ConstructorEnforcesItsInvariants) {
  EXPECT_THROW(CheckResults(fields(true, false)), util::AssertionError);

  CheckResultsFields no_cap = fields(true, true);
  no_cap.uri = nullptr;
  // Braces are needed here: with parentheses the macro's statement would declare a new variable
  // named no_cap instead of constructing from the existing one.
  EXPECT_THROW(CheckResults{no_cap}, util::AssertionError);

  CheckResultsFields bad_summary = fields(true, true);
  // Neither ff nor fe can occur in UTF-8, so these bytes cannot become a summary text.
  bad_summary.summary = Bytes{0xff, 0xfe};
  EXPECT_THROW(CheckResults{bad_summary}, util::AssertionError);

  CheckResultsFields null_server = fields(true, true);
  null_server.servers_responding = {ALICE, nullptr};
  EXPECT_THROW(CheckResults{null_server}, util::AssertionError);
  null_server = fields(true, true);
  null_server.sharemap[ShareNumber(0)] = {nullptr};
  EXPECT_THROW(CheckResults{null_server}, util::AssertionError);
  null_server = fields(true, true);
  null_server.list_incompatible_shares = {ShareLocator{nullptr, SI, 1}};
  EXPECT_THROW(CheckResults{null_server}, util::AssertionError);
}

TEST(CheckResults, AnswersFromItsFieldsAndAsADict) {
  CheckResultsFields f = fields(false, true);
  f.count_happiness = 2;
  f.count_shares_needed = 3;
  f.count_shares_expected = 10;
  f.count_shares_good = 4;
  f.count_good_share_hosts = 2;
  f.count_recoverable_versions = 1;
  // The unsorted order tells two rules apart below: servers-responding keeps the order given,
  // while a share's servers come out sorted by id.
  f.servers_responding = {BOB, ALICE};
  f.sharemap[ShareNumber(1)] = {BOB, ALICE};
  f.sharemap[ShareNumber(0)] = {ALICE};
  f.list_corrupt_shares = {ShareLocator{BOB, SI, 7}};
  f.count_corrupt_shares = 1;
  f.report = {"line one", "line two"};
  CheckResults r(std::move(f));

  EXPECT_EQ(r.get_storage_index_string(), to_text(util::b2a(SI)));
  // Base32 carries 5 bits a character: 16 bytes are 128 bits, so 25 characters hold 125 and a 26th
  // holds the last 3.
  EXPECT_EQ(r.get_storage_index_string().size(), 26u);
  EXPECT_EQ(r.get_encoding_needed(), 3u);
  EXPECT_EQ(r.get_encoding_expected(), 10u);
  EXPECT_EQ(r.get_report().size(), 2u);
  EXPECT_EQ(r.get_uri()->to_string(), verify_cap()->to_string());
  EXPECT_FALSE(r.get_servermap());

  Value dict = r.as_dict();
  std::vector<std::string> keys;
  // Comparing the keys as a vector pins their order as well as their names. The report set above
  // has no key, so it must be read through its getter.
  for (const auto& [key, value] : dict.as_map()) keys.push_back(key.as_text());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "count-happiness", "count-shares-needed", "count-shares-expected",
                      "count-shares-good", "count-good-share-hosts", "count-recoverable-versions",
                      "count-unrecoverable-versions", "servers-responding", "sharemap",
                      "count-wrong-shares", "list-corrupt-shares", "count-corrupt-shares",
                      "list-incompatible-shares", "count-incompatible-shares"}));
  EXPECT_EQ(dict.at("servers-responding"), Value::list({to_bytes("bob"), to_bytes("alice")}));
  // Server ids of each share sorted.
  EXPECT_EQ(dict.at("sharemap").at(1), Value::list({to_bytes("alice"), to_bytes("bob")}));
  EXPECT_EQ(dict.at("list-corrupt-shares"), Value::list({Value::list({to_bytes("bob"), SI, 7})}));
  EXPECT_EQ(dict.at("count-happiness"), Value(2));

  // Mutable files key their sharemap by text.
  CheckResultsFields mutable_fields = fields(true, true);
  mutable_fields.sharemap[std::string("seq3-abcd-sh0")] = {ALICE};
  EXPECT_EQ(CheckResults(mutable_fields).as_dict().at("sharemap").at("seq3-abcd-sh0"),
            Value::list({to_bytes("alice")}));
}

TEST(CheckAndRepairResults, RepairSuccessfulOnlyWhenAttempted) {
  CheckAndRepairResults r(SI);
  EXPECT_FALSE(r.get_repair_attempted());
  EXPECT_FALSE(r.get_repair_successful());
  r.repair_successful = true;  // set without an attempt: still false
  EXPECT_FALSE(r.get_repair_successful());
  r.repair_attempted = true;
  EXPECT_TRUE(r.get_repair_successful());
  EXPECT_EQ(r.get_storage_index_string(), to_text(util::b2a(SI)));
}

// Builds a finished record. pre must not be null, because the storage index is read from it; a
// null post means nothing changed, and the pre-repair results are used for both sides.
std::shared_ptr<const CheckAndRepairResults> repaired(std::shared_ptr<const ICheckResults> pre,
                                                      std::shared_ptr<const ICheckResults> post,
                                                      bool attempted, bool successful) {
  auto r = std::make_shared<CheckAndRepairResults>(pre->get_storage_index());
  r->pre_repair_results = pre;
  r->post_repair_results = post ? post : pre;
  r->repair_attempted = attempted;
  r->repair_successful = successful;
  return r;
}

TEST(DeepCheckResults, CountsAndKeepsRecords) {
  DeepCheckResults deep(std::nullopt);
  EXPECT_EQ(deep.get_root_storage_index_string(), "<none>");
  // A null result is accepted but counted nowhere, so the counters are still zero here and the
  // later total is 2, not 3.
  deep.add_check(nullptr, {"literal.txt"});
  for (const auto& [name, count] : deep.get_counters()) EXPECT_EQ(count, 0u) << name;

  auto first = results(true, true);
  // An unrecoverable object is also unhealthy, so this one raises both counters, and its two
  // shares make the corrupt count 2.
  auto second = results(false, false, {ShareLocator{ALICE, SI, 2}, ShareLocator{BOB, SI, 3}});
  deep.add_check(first, {});
  deep.add_check(second, {"a", "b"});
  EXPECT_EQ(deep.get_all_results().size(), 2u);
  EXPECT_EQ(deep.get_all_results().at(ChildPath{"a", "b"}), second);
  EXPECT_EQ(deep.get_results_for_storage_index(SI), second);  // the one added last
  EXPECT_THROW(deep.get_results_for_storage_index(Bytes(16, 0)), std::out_of_range);
  EXPECT_EQ(deep.get_counters(), (Counters{{"count-objects-checked", 2},
                                           {"count-objects-healthy", 1},
                                           {"count-objects-unhealthy", 1},
                                           {"count-objects-unrecoverable", 1},
                                           {"count-corrupt-shares", 2}}));
  EXPECT_EQ(deep.get_corrupt_shares()[1].shnum, 3u);

  deep.update_stats(ValueMap{{"count-files", 1}, {"size-files", 10}});
  // Merges by key: count-files is replaced by 2, not summed to 3, and size-files, absent here,
  // keeps its 10.
  deep.update_stats(ValueMap{{"count-files", 2}});
  EXPECT_EQ(deep.get_stats().at("count-files"), Value(2));
  EXPECT_EQ(deep.get_stats().at("size-files"), Value(10));

  DeepCheckResults rooted(SI);
  EXPECT_EQ(rooted.get_root_storage_index_string(), to_text(util::b2a(SI)));
}

TEST(DeepCheckAndRepairResults, NothingRepairedLeavesPreAndPostEqual) {
  DeepCheckAndRepairResults deep(SI);
  deep.add_check_and_repair(nullptr, {"x"});
  deep.add_check_and_repair(repaired(results(true, true), nullptr, false, false), {});
  deep.add_check_and_repair(repaired(results(false, true), nullptr, false, false), {"c"});
  Counters counters = deep.get_counters();
  // Positions 1 to 3 are the pre-repair counts, 4 to 6 the post-repair ones, 7 to 9 the repairs
  // and 10 and 11 the corrupt shares, so matching pre and post figures sit three places apart.
  ASSERT_EQ(counters.size(), 12u);
  EXPECT_EQ(counters[0], (std::pair<std::string, std::uint64_t>{"count-objects-checked", 2}));
  EXPECT_EQ(counters[1].second, counters[4].second);  // healthy pre and post
  EXPECT_EQ(counters[2].second, counters[5].second);  // unhealthy pre and post
  EXPECT_EQ(counters[7], (std::pair<std::string, std::uint64_t>{"count-repairs-attempted", 0}));
  EXPECT_EQ(counters[11].first, "count-corrupt-shares-post-repair");
}

TEST(DeepCheckAndRepairResults, CountsRepairsAndBothCorruptLists) {
  DeepCheckAndRepairResults deep(SI);
  // Both records start from this result with its one corrupt share, so the pre-repair corrupt
  // count is 2. After repair the first has none and the second has one, which gives 1.
  auto broken = results(false, true, {ShareLocator{ALICE, SI, 1}});
  deep.add_check_and_repair(repaired(broken, results(true, true), true, true), {"fixed"});
  deep.add_check_and_repair(
      repaired(broken, results(false, false, {ShareLocator{BOB, SI, 4}}), true, false), {"lost"});
  EXPECT_EQ(deep.get_counters(), (Counters{{"count-objects-checked", 2},
                                           {"count-objects-healthy-pre-repair", 0},
                                           {"count-objects-unhealthy-pre-repair", 2},
                                           {"count-objects-unrecoverable-pre-repair", 0},
                                           {"count-objects-healthy-post-repair", 1},
                                           {"count-objects-unhealthy-post-repair", 1},
                                           {"count-objects-unrecoverable-post-repair", 1},
                                           {"count-repairs-attempted", 2},
                                           {"count-repairs-successful", 1},
                                           {"count-repairs-unsuccessful", 1},
                                           {"count-corrupt-shares-pre-repair", 2},
                                           {"count-corrupt-shares-post-repair", 1}}));
  // Remaining shares come from the post-repair results: the first record adds none, so bob's share
  // is at index 0, not alice's.
  EXPECT_EQ(deep.get_remaining_corrupt_shares()[0].server, BOB);
  EXPECT_TRUE(deep.get_all_results().count(ChildPath{"lost"}));

  // A record without its results is refused and changes nothing.
  auto incomplete = std::make_shared<CheckAndRepairResults>(SI);
  EXPECT_THROW(deep.add_check_and_repair(incomplete, {"bad"}), util::AssertionError);
  EXPECT_EQ(deep.objects_checked(), 2u);
}

}  // namespace
}  // namespace merva
