/*
 * Turns finished checks into records and adds them up for a whole directory tree. A single check
 * record validates its fields once, when built, so that later readers may dereference its servers
 * freely. The deep records share a template base: each addition first counts the pre-repair
 * outcome, then stores the record by path and by storage index, and the repair variant also counts
 * the post-repair outcome. Counters and lists only grow, so totals can be read between two
 * additions.
 */
#include "node/core/check_results.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "node/util/assertutil.hpp"
#include "node/util/base32.hpp"

namespace merva {
namespace {

// Run at construction, since as_dict calls through these pointers without checking them. An empty
// list passes.
void require_servers(const std::vector<ServerPtr>& servers, std::string_view field) {
  for (const ServerPtr& server : servers) {
    util::precondition(server != nullptr, std::string(field) + " holds a null server");
  }
}
void require_locators(const std::vector<ShareLocator>& locators, std::string_view field) {
  for (const ShareLocator& locator : locators) {
    util::precondition(locator.server != nullptr, std::string(field) + " holds a null server");
  }
}

std::string decoded_summary(const std::variant<std::string, Bytes>& summary) {
  if (const auto* text = std::get_if<std::string>(&summary)) return *text;
  const Bytes& bytes = std::get<Bytes>(summary);
  util::precondition(is_valid_utf8(bytes), "summary must be UTF-8 text");
  return to_text(bytes);
}

Value locator_list(const std::vector<ShareLocator>& locators) {
  Value::List out;
  out.reserve(locators.size());
  for (const ShareLocator& locator : locators) {
    out.push_back(
        Value::list({locator.server->get_serverid(), locator.storage_index, locator.shnum}));
  }
  return Value::list(std::move(out));
}

// Keeps a number a number and text text, so share 3 of an immutable file becomes the key 3, while
// a mutable file's key stays a string.
Value share_identifier(const ShareIdentifier& id) {
  if (const auto* number = std::get_if<ShareNumber>(&id)) return Value(*number);
  return Value(std::get<std::string>(id));
}

}  // namespace

// --- CheckResults -------------------------------------------------------------

CheckResults::CheckResults(CheckResultsFields fields) : f_(std::move(fields)) {
  util::precondition(f_.uri != nullptr, "uri must provide IURI");
  // Health implies recoverability: healthy with recoverable false is refused, while unhealthy but
  // recoverable is a normal outcome.
  util::precondition(!f_.healthy || f_.recoverable, "healthy results must be recoverable",
                     util::named("healthy", f_.healthy),
                     util::named("recoverable", f_.recoverable));
  require_servers(f_.servers_responding, "servers_responding");
  for (const auto& [id, servers] : f_.sharemap) require_servers(servers, "sharemap");
  require_locators(f_.list_corrupt_shares, "list_corrupt_shares");
  require_locators(f_.list_incompatible_shares, "list_incompatible_shares");
  summary_ = decoded_summary(f_.summary);
  // Runs after decoding, so empty bytes get the default just as empty text does.
  if (summary_.empty()) summary_ = f_.healthy ? "healthy" : "not healthy";
}

std::string CheckResults::get_storage_index_string() const {
  return util::b2a_text(f_.storage_index);
}

Value CheckResults::as_dict() const {
  Value::List responding;
  for (const ServerPtr& server : f_.servers_responding) {
    responding.push_back(server->get_serverid());
  }
  ValueMap sharemap;
  for (const auto& [id, servers] : f_.sharemap) {
    Value::List ids;
    for (const ServerPtr& server : servers) ids.push_back(server->get_serverid());
    // Sorted by id, so the output does not depend on the order in which servers were recorded;
    // servers-responding above keeps its given order.
    std::sort(ids.begin(), ids.end());
    sharemap.insert_or_assign(share_identifier(id), Value::list(std::move(ids)));
  }
  return Value(ValueMap{
      {"count-happiness", f_.count_happiness},
      {"count-shares-needed", f_.count_shares_needed},
      {"count-shares-expected", f_.count_shares_expected},
      {"count-shares-good", f_.count_shares_good},
      {"count-good-share-hosts", f_.count_good_share_hosts},
      {"count-recoverable-versions", f_.count_recoverable_versions},
      {"count-unrecoverable-versions", f_.count_unrecoverable_versions},
      {"servers-responding", Value::list(std::move(responding))},
      {"sharemap", Value(std::move(sharemap))},
      {"count-wrong-shares", f_.count_wrong_shares},
      {"list-corrupt-shares", locator_list(f_.list_corrupt_shares)},
      {"count-corrupt-shares", f_.count_corrupt_shares},
      {"list-incompatible-shares", locator_list(f_.list_incompatible_shares)},
      {"count-incompatible-shares", f_.count_incompatible_shares},
  });
}

std::string CheckAndRepairResults::get_storage_index_string() const {
  return util::b2a_text(storage_index);
}

// --- Deep results -------------------------------------------------------------

template <class Record, class Base>
DeepResultsBase<Record, Base>::DeepResultsBase(std::optional<Bytes> root_storage_index)
    : root_storage_index_(std::move(root_storage_index)),
      root_storage_index_s_(root_storage_index_ ? util::b2a_text(*root_storage_index_) : "<none>") {
}

template <class Record, class Base>
void DeepResultsBase<Record, Base>::update_stats(const ValueMap& new_stats) {
  for (const auto& [key, value] : new_stats) stats_.insert_or_assign(key, value);
}

template <class Record, class Base>
std::shared_ptr<const Record> DeepResultsBase<Record, Base>::get_results_for_storage_index(
    BytesView storage_index) const {
  auto found = all_results_by_storage_index_.find(storage_index);
  if (found == all_results_by_storage_index_.end()) {
    throw std::out_of_range("no results for storage index " + util::b2a_text(storage_index));
  }
  return found->second;
}

// Unrecoverable is counted apart from the healthy/unhealthy split, not as a third class: an object
// that is neither healthy nor recoverable adds one to checked, unhealthy and unrecoverable alike.
template <class Record, class Base>
void DeepResultsBase<Record, Base>::count_check(const ICheckResults& results) {
  ++objects_checked_;
  if (results.is_healthy()) {
    ++objects_healthy_;
  } else {
    ++objects_unhealthy_;
  }
  if (!results.is_recoverable()) ++objects_unrecoverable_;
  const auto& corrupt = results.get_corrupt_shares();
  corrupt_shares_.insert(corrupt_shares_.end(), corrupt.begin(), corrupt.end());
}

template <class Record, class Base>
void DeepResultsBase<Record, Base>::store(const ChildPath& path, const Bytes& storage_index,
                                          std::shared_ptr<const Record> record) {
  // Must come before the assignment below, which would make the path present. A path stored twice
  // keeps its first place in the order but gets the newer record; after a, b, a the order is a, b.
  if (!all_results_.contains(path)) checking_order_.push_back(path);
  all_results_[path] = record;
  // A later record of the same storage index replaces the earlier one here,
  // while the path mapping keeps both.
  all_results_by_storage_index_[storage_index] = std::move(record);
}

// The member definitions live in this file, so the two instantiations that the header declares
// extern must be made here for other translation units to link.
template class DeepResultsBase<ICheckResults, IDeepCheckResults>;
template class DeepResultsBase<ICheckAndRepairResults, IDeepCheckAndRepairResults>;

void DeepCheckResults::add_check(std::shared_ptr<const ICheckResults> results,
                                 const ChildPath& path) {
  if (!results) return;
  count_check(*results);
  // Copied out before the move: get_storage_index returns a reference into the record, and
  // argument evaluation order is unspecified, so reading it in the same call could meet an emptied
  // pointer.
  Bytes storage_index = results->get_storage_index();
  store(path, storage_index, std::move(results));
}

Counters DeepCheckResults::get_counters() const {
  return {
      {"count-objects-checked", objects_checked()},
      {"count-objects-healthy", objects_healthy()},
      {"count-objects-unhealthy", objects_unhealthy()},
      {"count-objects-unrecoverable", objects_unrecoverable()},
      {"count-corrupt-shares", get_corrupt_shares().size()},
  };
}

void DeepCheckAndRepairResults::add_check_and_repair(
    std::shared_ptr<const ICheckAndRepairResults> results, const ChildPath& path) {
  if (!results) return;
  auto pre = results->get_pre_repair_results();
  auto post = results->get_post_repair_results();
  // Checked before any counter changes, so a refused record leaves the totals as they were.
  util::precondition(pre != nullptr && post != nullptr,
                     "a check-and-repair record needs its pre- and post-repair results");
  // The inherited counters take the pre-repair outcome only, which is why get_counters labels them
  // pre-repair.
  count_check(*pre);
  if (results->get_repair_attempted()) {
    // Successful and unsuccessful add up to attempted; a record without a repair touches none of
    // the three.
    ++repairs_attempted_;
    if (results->get_repair_successful()) {
      ++repairs_successful_;
    } else {
      ++repairs_unsuccessful_;
    }
  }
  // Counted for every record, repaired or not, so healthy plus unhealthy is the number checked
  // both before and after. Three objects, two of them unhealthy and one of those repaired to
  // health, give 1 and 2 before, 2 and 1 after.
  if (post->is_healthy()) {
    ++objects_healthy_post_repair_;
  } else {
    ++objects_unhealthy_post_repair_;
  }
  if (!post->is_recoverable()) ++objects_unrecoverable_post_repair_;
  Bytes storage_index = results->get_storage_index();
  store(path, storage_index, std::move(results));
  // post holds its own reference, so the shares stay reachable although results has been moved
  // away.
  const auto& corrupt = post->get_corrupt_shares();
  corrupt_shares_post_repair_.insert(corrupt_shares_post_repair_.end(), corrupt.begin(),
                                     corrupt.end());
}

Counters DeepCheckAndRepairResults::get_counters() const {
  return {
      {"count-objects-checked", objects_checked()},
      {"count-objects-healthy-pre-repair", objects_healthy()},
      {"count-objects-unhealthy-pre-repair", objects_unhealthy()},
      {"count-objects-unrecoverable-pre-repair", objects_unrecoverable()},
      {"count-objects-healthy-post-repair", objects_healthy_post_repair_},
      {"count-objects-unhealthy-post-repair", objects_unhealthy_post_repair_},
      {"count-objects-unrecoverable-post-repair", objects_unrecoverable_post_repair_},
      {"count-repairs-attempted", repairs_attempted_},
      {"count-repairs-successful", repairs_successful_},
      {"count-repairs-unsuccessful", repairs_unsuccessful_},
      {"count-corrupt-shares-pre-repair", get_corrupt_shares().size()},
      {"count-corrupt-shares-post-repair", corrupt_shares_post_repair_.size()},
  };
}

}  // namespace merva
