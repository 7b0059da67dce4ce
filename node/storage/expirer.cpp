// The lease checker; see expirer.hpp.
#include "node/storage/expirer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "node/storage/common.hpp"
#include "node/storage/container.hpp"
#include "node/storage/storage_format.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/jsonbytes.hpp"
#include "node/util/log.hpp"

namespace merva::storage {

namespace {

// Judges the leases of each share the crawler reaches, cancels the expired ones when expiration is
// enabled, and tallies what was or could be freed. The base class's walk calls process_bucket,
// which passes each share to examine_share and combines the answers into a verdict on the bucket.
// Both add to cycle_to_date_, which started_cycle empties and add_initial_state restores after a
// restart. At the end of a cycle finished_cycle moves the totals into the history file. get_state,
// used for saving as well as for display, adds that history and, during a cycle, the totals so far
// with estimates.
constexpr std::string_view RULES[] = {"actual", "original", "configured", "examined"};
constexpr std::string_view MEASURES[] = {"buckets", "shares", "sharebytes", "diskbytes"};
// The empty kind names the total over all share types, next to the two counters per type.
constexpr std::string_view KINDS[] = {"", "-mutable", "-immutable"};

// The 48 counter names, in their fixed order.
std::vector<std::string> counter_names() {
  // 4 rules x 4 measures x 3 kinds, as in "actual-buckets", "actual-buckets-mutable" and
  // "actual-buckets-immutable".
  std::vector<std::string> names;
  for (auto rule : RULES) {
    for (auto measure : MEASURES) {
      for (auto kind : KINDS) {
        names.push_back(std::string(rule) + "-" + std::string(measure) + std::string(kind));
      }
    }
  }
  return names;
}

struct DiskUsage {
  std::uint64_t size = 0;
  std::uint64_t diskbytes = 0;  // allocated blocks x 512
};

// Answers nullopt when stat fails, for instance because the path is gone. A 1000-byte file that
// occupies 8 blocks gives size 1000 and diskbytes 4096.
std::optional<DiskUsage> disk_usage(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return DiskUsage{static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::uint64_t>(st.st_blocks) * 512};
}

// Creates an empty history when there is none, so that read_history finds a JSON object from the
// first save on.
std::string history_json_path(const std::string& historyfile) {
  std::string path = confirm_json_format(historyfile);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) util::write_atomically(path, as_bytes_view("{}"));
  return path;
}

// Secrets of different kinds count as different, even if one might be the hash of the other. The
// index test also keeps std::get from throwing on the wrong alternative.
bool same_secret(const CancelSecret& a, const CancelSecret& b) {
  if (a.index() != b.index()) return false;
  if (const auto* clear = std::get_if<Bytes>(&a)) return *clear == std::get<Bytes>(b);
  return std::get<HashedCancelSecret>(a).hashed_value ==
         std::get<HashedCancelSecret>(b).hashed_value;
}

}  // namespace

// The base class is built first, so an older-format state file is reported before the history file
// is looked at or created.
LeaseCheckingCrawler::LeaseCheckingCrawler(std::string sharedir, const std::string& statefile,
                                           const std::string& historyfile, util::EventLoop& loop,
                                           bool expiration_enabled, std::string mode,
                                           std::optional<std::int64_t> override_lease_duration,
                                           std::optional<std::int64_t> cutoff_date,
                                           std::vector<std::string> sharetypes)
    : ShareCrawler(std::move(sharedir), statefile, loop, TIMING),
      history_path_(history_json_path(historyfile)),
      expiration_enabled_(expiration_enabled),
      mode_(std::move(mode)),
      sharetypes_(std::move(sharetypes)) {
  // Each mode keeps its own parameter and ignores the other. Mode "age" works without an override,
  // as examine_share then uses the default renewal time; mode "cutoff-date" must have its date,
  // which examine_share reads without a check.
  if (mode_ == "age") {
    override_lease_duration_ = override_lease_duration;
  } else if (mode_ == "cutoff-date") {
    if (!cutoff_date) throw std::invalid_argument("GC mode 'cutoff-date' needs a cutoff date");
    cutoff_date_ = cutoff_date;
  } else {
    throw std::invalid_argument("GC mode '" + mode_ + "' must be 'age' or 'cutoff-date'");
  }
  // Comes last because it calls this class's add_initial_state, which needs the members to be
  // built.
  load_state();
}

// Every counter starts at 0 instead of being absent, so a report lists all of them even when
// nothing was found.
LeaseCheckingCrawler::CycleToDate LeaseCheckingCrawler::empty_cycle() {
  CycleToDate cycle;
  for (const std::string& name : counter_names()) {
    cycle.space_recovered.insert_or_assign(Value(name), Value(0));
  }
  return cycle;
}

// Starts from the zeroed counters, so those missing in the saved data stay 0, while saved names
// outside the fixed list are kept. Entries of the wrong length throw, which makes load_state begin
// with a new state.
LeaseCheckingCrawler::CycleToDate LeaseCheckingCrawler::parse_cycle(const Value& saved) {
  CycleToDate cycle = empty_cycle();
  const ValueMap& map = saved.as_map();
  if (const Value* corrupt = map.find(Value("corrupt-shares"))) {
    for (const Value& pair : corrupt->items()) {
      const auto& items = pair.items();
      if (items.size() != 2) throw std::invalid_argument("bad corrupt-shares entry");
      cycle.corrupt_shares.emplace_back(items[0].as_text(), items[1].as_int64());
    }
  }
  if (const Value* recovered = map.find(Value("space-recovered"))) {
    for (const auto& [name, count] : recovered->as_map()) {
      cycle.space_recovered.insert_or_assign(Value(name.as_text()), Value(count.as_int64()));
    }
  }
  if (const Value* histogram = map.find(Value("lease-age-histogram"))) {
    if (histogram->is_map()) {
      // Converted from the older format: "low,high" -> count.
      for (const auto& [range, count] : histogram->as_map()) {
        const std::string& text = range.as_text();
        auto comma = text.find(',');
        if (comma == std::string::npos) throw std::invalid_argument("bad lease age bucket");
        // "0,100" splits at the comma into the bounds 0 and 100.
        cycle.lease_age_histogram[{std::stoll(text.substr(0, comma)),
                                   std::stoll(text.substr(comma + 1))}] = count.as_int64();
      }
    } else {
      for (const Value& triple : histogram->items()) {
        const auto& items = triple.items();
        if (items.size() != 3) throw std::invalid_argument("bad lease age triple");
        cycle.lease_age_histogram[{items[0].as_int64(), items[1].as_int64()}] = items[2].as_int64();
      }
    }
  }
  if (const Value* per_share = map.find(Value("leases-per-share-histogram"))) {
    for (const auto& [leases, shares] : per_share->as_map()) {
      cycle.leases_per_share_histogram.insert_or_assign(Value(leases.as_text()),
                                                        Value(shares.as_int64()));
    }
  }
  return cycle;
}

// A state saved between cycles has no "cycle-to-date", so the totals then start empty.
void LeaseCheckingCrawler::add_initial_state(const ValueMap* saved) {
  const Value* cycle = saved != nullptr ? saved->find(Value("cycle-to-date")) : nullptr;
  cycle_to_date_ = cycle != nullptr ? parse_cycle(*cycle) : empty_cycle();
}

// Runs when a new cycle begins, not when one is resumed, so restored totals are not wiped.
void LeaseCheckingCrawler::started_cycle(std::int64_t) { cycle_to_date_ = empty_cycle(); }

// A counter outside the fixed list, such as "examined-buckets-unknown", is created empty by the
// lookup and counted from 0.
void LeaseCheckingCrawler::increment(std::string_view counter, std::int64_t delta) {
  Value& value = cycle_to_date_.space_recovered[Value(counter)];
  value = Value((value.is_none() ? 0 : value.as_int64()) + delta);
}

// Adds to the total and to the counter of the share's type: "original" with type "mutable" raises
// "original-shares" and "original-shares-mutable", and the two byte counters likewise.
void LeaseCheckingCrawler::count_share(std::string_view rule, std::uint64_t sharebytes,
                                       std::uint64_t diskbytes, const std::string& sharetype) {
  const std::string r(rule);
  for (const std::string& suffix : {std::string(), "-" + sharetype}) {
    // Without a type the second suffix would be a bare "-", so just the total is raised.
    if (!suffix.empty() && sharetype.empty()) continue;
    increment(r + "-shares" + suffix, 1);
    increment(r + "-sharebytes" + suffix, static_cast<std::int64_t>(sharebytes));
    increment(r + "-diskbytes" + suffix, static_cast<std::int64_t>(diskbytes));
  }
}

// The disk bytes are those of the bucket directory itself and join the same counter as those of
// its shares. A directory adds nothing to the share bytes.
void LeaseCheckingCrawler::count_bucket(std::string_view rule, std::uint64_t diskbytes,
                                        const std::string& sharetype) {
  const std::string r(rule);
  for (const std::string& suffix : {std::string(), "-" + sharetype}) {
    if (!suffix.empty() && sharetype.empty()) continue;
    increment(r + "-diskbytes" + suffix, static_cast<std::int64_t>(diskbytes));
    increment(r + "-buckets" + suffix, 1);
  }
}

// Applies two rules side by side: "original" goes by each lease's own expiration time,
// "configured" by this crawler's mode and share types. "actual" follows "configured" when
// expiration is enabled. A share is kept under a rule while at least one lease is valid under it.
// Exceptions go to process_bucket, which lists the share as corrupt.
LeaseCheckingCrawler::Kept LeaseCheckingCrawler::examine_share(const std::string& path) {
  std::unique_ptr<ShareContainer> share = get_share_file(path);
  Kept kept;
  kept.sharetype = std::string(share->sharetype());
  // Read once, so that all leases of the share are judged at the same moment.
  const double now_time = now();
  // Measured before any lease is cancelled, so the counters describe the share as it was found. If
  // stat fails, the sizes count as 0.
  DiskUsage usage = disk_usage(path).value_or(DiskUsage{});
  const bool may_expire =
      std::find(sharetypes_.begin(), sharetypes_.end(), kept.sharetype) != sharetypes_.end();

  std::vector<LeasePtr> leases = share->get_leases();
  std::vector<LeasePtr> expired;
  std::int64_t valid_original = 0, valid_configured = 0;
  for (const LeasePtr& lease : leases) {
    double age = lease->get_age(now_time);
    // Rounds down to whole buckets: an age of 2.5 times AGE_BUCKET falls in the bucket from 2 to 3
    // times AGE_BUCKET. A slightly negative age, from a clock set back, truncates to 0 and lands
    // in the first bucket.
    auto bucket = static_cast<std::int64_t>(std::trunc(age / AGE_BUCKET));
    auto low = bucket * static_cast<std::int64_t>(AGE_BUCKET);
    ++cycle_to_date_.lease_age_histogram[{low, low + static_cast<std::int64_t>(AGE_BUCKET)}];
    if (lease->get_expiration_time() > now_time) ++valid_original;
    bool is_expired;
    if (mode_ == "age") {
      // The comparison is strict: with an override of 100 seconds, a lease aged exactly 100 is
      // still valid and one aged 100.5 is expired.
      double limit = override_lease_duration_ ? static_cast<double>(*override_lease_duration_)
                                              : static_cast<double>(format::DEFAULT_RENEWAL_TIME);
      is_expired = age > limit;
    } else {
      // A lease renewed exactly at the cutoff is still valid.
      is_expired = lease->get_grant_renew_time_time() < static_cast<double>(*cutoff_date_);
    }
    // An expired lease on a share type not chosen for expiration counts as valid, so such a share
    // is kept under the configured rule.
    if (is_expired && may_expire) {
      expired.push_back(lease);
    } else {
      ++valid_configured;
    }
  }

  // Keyed by decimal text because the map is saved as JSON. The number is that of the leases
  // found, before any are cancelled.
  Value& per_share =
      cycle_to_date_.leases_per_share_histogram[Value(std::to_string(leases.size()))];
  per_share = Value((per_share.is_none() ? 0 : per_share.as_int64()) + 1);
  count_share("examined", usage.size, usage.diskbytes, kept.sharetype);

  // When expiration is disabled nothing is cancelled, yet the "configured" counters below still
  // show what these settings would free.
  if (expiration_enabled_) {
    std::vector<CancelSecret> cancelled;
    for (const LeasePtr& lease : expired) {
      CancelSecret secret = lease->cancel_secret();
      bool done = std::any_of(cancelled.begin(), cancelled.end(),
                              [&](const CancelSecret& c) { return same_secret(c, secret); });
      if (done) continue;  // removed with an earlier lease of the same secret
      share->cancel_lease(secret);
      cancelled.push_back(std::move(secret));
    }
  }
  // A share without leases has no valid one either, so it is counted here and under "configured".
  if (valid_original == 0) {
    kept.original = false;
    count_share("original", usage.size, usage.diskbytes, kept.sharetype);
  }
  // With two leases of which one is expired, valid_configured is 1: the expired lease is cancelled
  // if expiration is enabled, but the share stays and is not counted as recovered.
  if (valid_configured == 0) {
    kept.configured = false;
    count_share("configured", usage.size, usage.diskbytes, kept.sharetype);
    if (expiration_enabled_) {
      kept.actual = false;
      count_share("actual", usage.size, usage.diskbytes, kept.sharetype);
    }
  }
  return kept;
}

// The directory is measured before its shares are examined, since examining them may cancel leases
// and so change the bucket.
void LeaseCheckingCrawler::process_bucket(std::int64_t, const std::string&,
                                          const std::string& prefixdir,
                                          const std::string& storage_index_b32) {
  std::string bucketdir = prefixdir + "/" + storage_index_b32;
  // Gone since its prefix was listed: skipped, not counted.
  std::optional<DiskUsage> bucket_usage = disk_usage(bucketdir);
  if (!bucket_usage) return;

  std::vector<Kept> shares;
  for (const auto& [shnum, path] : list_bucket_shares(bucketdir)) {
    try {
      shares.push_back(examine_share(path));
    } catch (const std::exception&) {
      // One bad share neither stops the walk nor loses the others: it is
      // listed, kept under every rule, and looked at again next cycle.
      util::err(std::current_exception(), "lease-checker error processing %(path)s",
                {{"path", path}}, {.facility = "merva.storage"});
      cycle_to_date_.corrupt_shares.emplace_back(storage_index_b32, shnum);
      shares.push_back(Kept{true, true, true, "unknown"});
    }
  }
  // The last share's type stands for the whole bucket. It is empty for a bucket without shares and
  // "unknown" when the last share could not be read.
  std::string buckettype = shares.empty() ? std::string() : shares.back().sharetype;
  increment("examined-buckets", 1);
  if (!buckettype.empty()) increment("examined-buckets-" + buckettype, 1);

  // One kept share is enough to keep the bucket under that rule. For an empty list none_of is
  // true, so a bucket without shares counts under all three rules.
  auto none_kept = [&](bool Kept::*rule) {
    return std::none_of(shares.begin(), shares.end(), [&](const Kept& k) { return k.*rule; });
  };
  if (none_kept(&Kept::original)) count_bucket("original", bucket_usage->diskbytes, buckettype);
  if (none_kept(&Kept::configured)) count_bucket("configured", bucket_usage->diskbytes, buckettype);
  if (none_kept(&Kept::actual)) count_bucket("actual", bucket_usage->diskbytes, buckettype);
}

// Order matters: mode, override, cutoff date, share types, the same four positions that
// convert_cycle_data expects. The parameter that the mode does not use is empty.
Value LeaseCheckingCrawler::configured_expiration_mode() const {
  Value::List types(sharetypes_.begin(), sharetypes_.end());
  auto optional_int = [](const std::optional<std::int64_t>& v) { return v ? Value(*v) : Value(); };
  return Value::list({Value(mode_), optional_int(override_lease_duration_),
                      optional_int(cutoff_date_), Value::list(std::move(types))});
}

// JSON keys can't be pairs, so each entry becomes [low, high, count]. The map's order puts the
// youngest ages first.
Value LeaseCheckingCrawler::histogram_triples() const {
  Value::List triples;
  for (const auto& [range, count] : cycle_to_date_.lease_age_histogram) {
    triples.push_back(Value::list({Value(range.first), Value(range.second), Value(count)}));
  }
  return Value::list(std::move(triples));
}

Value LeaseCheckingCrawler::read_history() const {
  Value history = util::jsonbytes::loads(util::read(history_path_));
  if (!history.is_map()) throw std::invalid_argument(history_path_ + " is not a JSON object");
  return history;
}

// The base class has already cleared the current cycle when it calls this, but the cycle's start
// time still stands and goes into the entry.
void LeaseCheckingCrawler::finished_cycle(std::int64_t cycle) {
  Value::List corrupt;
  for (const auto& [si, shnum] : cycle_to_date_.corrupt_shares) {
    corrupt.push_back(Value::list({Value(si), Value(shnum)}));
  }
  ValueMap entry;
  entry.insert_or_assign(Value("cycle-start-finish-times"),
                         Value::list({Value(current_cycle_start_time()), Value(now())}));
  entry.insert_or_assign(Value("expiration-enabled"), Value(expiration_enabled_));
  entry.insert_or_assign(Value("configured-expiration-mode"), configured_expiration_mode());
  entry.insert_or_assign(Value("lease-age-histogram"), histogram_triples());
  entry.insert_or_assign(Value("leases-per-share-histogram"),
                         Value(cycle_to_date_.leases_per_share_histogram));
  entry.insert_or_assign(Value("corrupt-shares"), Value::list(std::move(corrupt)));
  entry.insert_or_assign(Value("space-recovered"), Value(cycle_to_date_.space_recovered));

  // The file is the sole store of the history, so it is read, changed and written back as a whole.
  Value history = read_history();
  ValueMap& cycles = history.as_map();
  // An entry already there for the same cycle is replaced, not doubled.
  cycles.insert_or_assign(Value(std::to_string(cycle)), Value(std::move(entry)));
  while (cycles.size() > HISTORY_LENGTH) {
    const Value* oldest = nullptr;
    std::int64_t oldest_cycle = 0;
    for (const auto& [key, value] : cycles) {
      // Compared as numbers: as text "10" sorts before "9", and the newer cycle would be dropped.
      std::int64_t number = std::stoll(key.as_text());
      if (oldest == nullptr || number < oldest_cycle) {
        oldest = &key;
        oldest_cycle = number;
      }
    }
    // The key is copied because `oldest` points into the very entry being erased.
    cycles.erase(Value(*oldest));
  }
  util::write_atomically(history_path_, util::jsonbytes::dumps_bytes(history));
}

// Called by save_state too, so the history and the estimates also land in the state file;
// add_initial_state reads back just "cycle-to-date".
Value LeaseCheckingCrawler::get_state() const {
  Value state = ShareCrawler::get_state();
  ValueMap& map = state.as_map();
  map.insert_or_assign(Value("history"), read_history());
  Value progress = get_progress();
  // Between cycles there are no running totals to report, so the state ends with the history.
  if (!progress.at(Value("cycle-in-progress")).as_bool()) return state;

  Value::List corrupt;
  for (const auto& [si, shnum] : cycle_to_date_.corrupt_shares) {
    corrupt.push_back(Value::list({Value(si), Value(shnum)}));
  }
  ValueMap so_far;
  so_far.insert_or_assign(Value("corrupt-shares"), Value::list(std::move(corrupt)));
  so_far.insert_or_assign(Value("space-recovered"), Value(cycle_to_date_.space_recovered));
  so_far.insert_or_assign(Value("lease-age-histogram"), histogram_triples());
  so_far.insert_or_assign(Value("leases-per-share-histogram"),
                          Value(cycle_to_date_.leases_per_share_histogram));
  so_far.insert_or_assign(Value("expiration-enabled"), Value(expiration_enabled_));
  so_far.insert_or_assign(Value("configured-expiration-mode"), configured_expiration_mode());
  map.insert_or_assign(Value("cycle-to-date"), Value(std::move(so_far)));

  // Scales the totals by the fraction of prefixes done, as if the rest were like them. At 25
  // percent, a counter of 100 gives (1 - 0.25) / 0.25 x 100 = 300 remaining and 400 for the whole
  // cycle.
  double pc = progress.at(Value("cycle-complete-percentage")).as_double() / 100.0;
  ValueMap remaining, whole;
  for (const std::string& name : counter_names()) {
    const Value* v = cycle_to_date_.space_recovered.find(Value(name));
    double so_far_value = v != nullptr ? static_cast<double>(v->as_int64()) : 0.0;
    // Before the first prefix is finished the fraction is 0 and the division has no meaning, so
    // the estimates are left empty.
    if (pc > 0) {
      double rest = (1 - pc) / pc * so_far_value;
      remaining.insert_or_assign(Value(name), Value(rest));
      whole.insert_or_assign(Value(name), Value(so_far_value + rest));
    } else {
      remaining.insert_or_assign(Value(name), Value());
      whole.insert_or_assign(Value(name), Value());
    }
  }
  map.insert_or_assign(Value("estimated-remaining-cycle"),
                       Value::map({{Value("space-recovered"), Value(std::move(remaining))}}));
  map.insert_or_assign(Value("estimated-current-cycle"),
                       Value::map({{Value("space-recovered"), Value(std::move(whole))}}));
  return state;
}

}  // namespace merva::storage
