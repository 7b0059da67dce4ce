// The share crawler and the bucket counter; see crawler.hpp.
#include "node/storage/crawler.hpp"

#include <algorithm>
#include <filesystem>

#include "node/storage/pickle.hpp"
#include "node/storage/storage_format.hpp"
#include "node/util/base32.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/jsonbytes.hpp"
#include "node/util/log.hpp"

namespace merva::storage {

namespace {

// Thrown inside a slice when its time is up; caught by the slice itself.
struct TimeSliceExceeded {};

// get_state writes 1 under this key, and convert_pickle_state_to_json refuses an older state that
// has anything else there.
constexpr std::string_view STATE_VERSION_KEY = "version";

// The size test comes first because the subtraction is unsigned: a 3-character text with a
// 5-character tail would wrap to a huge position, and substr would throw std::out_of_range.
bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// An unset optional becomes an empty Value instead of a left-out key, so the key still appears in
// the saved state; the read_optional functions below turn it back.
Value optional_int(const std::optional<std::int64_t>& v) { return v ? Value(*v) : Value(); }
Value optional_text(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }
Value optional_float(const std::optional<double>& v) { return v ? Value(*v) : Value(); }

// An absent key and a key with an empty value both answer nullopt, so the caller can't tell them
// apart and needn't.
std::optional<std::int64_t> read_optional_int(const ValueMap& state, std::string_view key) {
  const Value* v = state.find(Value(key));
  if (v == nullptr || v->is_none()) return std::nullopt;
  return v->as_int64();
}

std::optional<std::string> read_optional_text(const ValueMap& state, std::string_view key) {
  const Value* v = state.find(Value(key));
  if (v == nullptr || v->is_none()) return std::nullopt;
  return v->as_text();
}

// A JSON number: integer or float.
double number(const Value& v) {
  return v.is_integer() ? static_cast<double>(v.as_int64()) : v.as_double();
}

// Directory iteration has no defined order, while the resume rule in
// ShareCrawler::process_prefixdir compares names, so the listing must be in byte order.
std::vector<std::string> sorted_listing(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  // Errors arrive through ec instead of as exceptions. A listing that fails half-way is dropped
  // whole, so the walk never sees part of a directory.
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) names.clear();  // an unreadable directory counts as empty
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

MigratePickleFileError::MigratePickleFileError(std::string path)
    : std::runtime_error("older-format crawler file " + path +
                         " must be converted (migrate-crawler) before the storage server starts"),
      path_(std::move(path)) {}

// A path that already has the suffix is not checked for an older file. If the existence check
// itself fails, the file counts as absent and the suffixed path is returned.
std::string confirm_json_format(const std::string& path) {
  if (ends_with(path, format::JSON_SUFFIX)) return path;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) throw MigratePickleFileError(path);
  return path + std::string(format::JSON_SUFFIX);
}

// With no older file this returns the path and touches nothing, so a second run after a conversion
// does no harm.
std::string upgrade_pickle_to_json(const std::string& state_path,
                                   const std::function<Value(const Value&)>& convert) {
  std::string json_path = state_path + std::string(format::JSON_SUFFIX);
  std::error_code ec;
  if (!std::filesystem::exists(state_path, ec)) return json_path;
  Value converted = convert(load_pickle(util::read(state_path)));
  // The JSON is written before the older file is removed. If reading or converting throws, the
  // older file is still there and the conversion can be run again.
  util::write(json_path, util::jsonbytes::dumps_bytes(converted));
  util::remove(state_path);
  return json_path;
}

// Rewrites what JSON can't hold: tuples become lists, and map keys that are numbers or pairs
// become text. Keys not named here are copied as they are. It serves both the state's running
// cycle and the finished cycles in the history, which store the lease ages in different shapes.
Value convert_cycle_data(const Value& cycle) {
  ValueMap out;
  for (const auto& [key, value] : cycle.as_map()) {
    const std::string& name = key.as_text();
    if (name == "configured-expiration-mode") {
      const auto& items = value.items();
      if (items.size() != 4)
        throw std::invalid_argument("configured-expiration-mode needs 4 items");
      out.insert_or_assign(
          key, Value::list({items[0], items[1], items[2], Value::list(items[3].items())}));
    } else if (name == "cycle-start-finish-times") {
      out.insert_or_assign(key, Value::list(value.items()));
    } else if (name == "lease-age-histogram") {
      // A map here is keyed by (low, high) pairs, which become text: (0, 100) -> 5 turns into
      // "0,100" -> 5, the form LeaseCheckingCrawler::parse_cycle splits at the comma. Otherwise
      // the value is already a sequence of triples, and just its tuples become lists.
      if (value.is_map()) {
        ValueMap histogram;
        for (const auto& [range, count] : value.as_map()) {
          const auto& bounds = range.items();
          if (bounds.size() != 2) throw std::invalid_argument("lease age bucket needs 2 bounds");
          histogram.insert_or_assign(Value(std::to_string(bounds[0].as_int64()) + "," +
                                           std::to_string(bounds[1].as_int64())),
                                     count);
        }
        out.insert_or_assign(key, Value(std::move(histogram)));
      } else {
        Value::List triples;
        for (const Value& triple : value.items()) triples.push_back(Value::list(triple.items()));
        out.insert_or_assign(key, Value::list(std::move(triples)));
      }
    } else if (name == "corrupt-shares") {
      Value::List pairs;
      for (const Value& pair : value.items()) pairs.push_back(Value::list(pair.items()));
      out.insert_or_assign(key, Value::list(std::move(pairs)));
    } else if (name == "leases-per-share-histogram") {
      // Keys are lease counts. An integer 2 becomes "2", and a key that is already text passes
      // through unchanged.
      ValueMap histogram;
      for (const auto& [count, shares] : value.as_map()) {
        histogram.insert_or_assign(
            Value(count.is_integer() ? std::to_string(count.as_int64()) : count.as_text()), shares);
      }
      out.insert_or_assign(key, Value(std::move(histogram)));
    } else {
      out.insert_or_assign(key, value);
    }
  }
  return Value(std::move(out));
}

// The version is checked before anything is converted, so a state with a missing, non-integer or
// different version throws and yields no partial result.
Value convert_pickle_state_to_json(const Value& state) {
  const Value* version = state.find(Value(STATE_VERSION_KEY));
  if (version == nullptr || !version->is_integer() || version->as_int64() != 1) {
    throw std::logic_error("Only known version is 1");
  }
  ValueMap out;
  for (const auto& [key, value] : state.as_map()) {
    if (key == Value("cycle-to-date")) {
      out.insert_or_assign(key, convert_cycle_data(value));
    } else {
      out.insert_or_assign(key, value);
    }
  }
  return Value(std::move(out));
}

// Cycle numbers become decimal text here, the form in which LeaseCheckingCrawler::finished_cycle
// later adds and compares its own keys.
Value convert_pickle_history_to_json(const Value& history) {
  ValueMap out;
  for (const auto& [cycle, entry] : history.as_map()) {
    out.insert_or_assign(Value(std::to_string(cycle.as_int64())), convert_cycle_data(entry));
  }
  return Value(std::move(out));
}

// Built once, on the first call, and shared afterwards. Positions in this list serve as prefix
// indexes in the walk, but the state file stores the name, not the index.
const std::vector<std::string>& crawler_prefixes() {
  static const std::vector<std::string> prefixes = [] {
    std::vector<std::string> names;
    for (unsigned i = 0; i < 1024; ++i) {
      // A base32 character holds 5 bits, so two characters hold the top 10 bits of a 16-bit value.
      // Multiplying by 64 puts i into those bits: i = 1 gives the bytes 00 40, and i = 1023 gives
      // FF C0. The characters after the first two are cut off.
      unsigned v = i * 64;
      Bytes two = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
      names.push_back(to_text(util::b2a(two)).substr(0, 2));
    }
    std::sort(names.begin(), names.end());
    return names;
  }();
  return prefixes;
}

ShareCrawler::ShareCrawler(std::string sharedir, const std::string& statefile,
                           util::EventLoop& loop, Timing timing)
    : sharedir_(std::move(sharedir)),
      state_path_(confirm_json_format(statefile)),
      loop_(loop),
      timing_(timing) {}

// The pending call holds a bare `this`, so it must not outlive the crawler.
ShareCrawler::~ShareCrawler() {
  if (timer_.active()) timer_.cancel();
}

// Clears every saved field of the base class, since a load that failed half-way may have set some
// of them already.
void ShareCrawler::reset_state() {
  last_cycle_finished_.reset();
  current_cycle_.reset();
  last_complete_bucket_.reset();
  current_cycle_start_time_ = now();
  last_complete_prefix_index_ = -1;
}

// Subclass constructors call this, not the base constructor, because a virtual call from the base
// constructor would not reach their add_initial_state.
void ShareCrawler::load_state() {
  std::optional<Value> saved;
  try {
    saved = util::jsonbytes::loads(util::read(state_path_));
    const ValueMap& state = saved->as_map();
    last_cycle_finished_ = read_optional_int(state, "last-cycle-finished");
    current_cycle_ = read_optional_int(state, "current-cycle");
    last_complete_bucket_ = read_optional_text(state, "last-complete-bucket");
    const Value* start = state.find(Value("current-cycle-start-time"));
    current_cycle_start_time_ = start != nullptr && !start->is_none() ? number(*start) : now();
    // The pointer leads into `saved`, which dies with this function, so a hook must copy what it
    // keeps. A throw from the hook ends in the fresh start below.
    add_initial_state(&state);
  } catch (const std::exception&) {
    // Missing, unreadable or not our JSON: start afresh (and overwrite it at
    // the next save).
    saved.reset();
    reset_state();
    add_initial_state(nullptr);
    return;
  }
  last_complete_prefix_index_ = -1;
  // This lookup stands outside the try on purpose of control flow: an unknown prefix name does not
  // lead to a fresh state, but throws out of load_state to its caller.
  if (auto prefix = read_optional_text(saved->as_map(), "last-complete-prefix")) {
    const auto& prefixes = crawler_prefixes();
    auto it = std::find(prefixes.begin(), prefixes.end(), *prefix);
    if (it == prefixes.end()) {
      throw std::invalid_argument("crawler state " + state_path_ + " names the unknown prefix '" +
                                  *prefix + "'");
    }
    last_complete_prefix_index_ = it - prefixes.begin();
  }
}

// The subclass entries go in last, so an entry with the same key as one of the base keys would
// replace it.
Value ShareCrawler::get_state() const {
  ValueMap state;
  state.insert_or_assign(Value(STATE_VERSION_KEY), Value(1));
  state.insert_or_assign(Value("last-cycle-finished"), optional_int(last_cycle_finished_));
  state.insert_or_assign(Value("current-cycle"), optional_int(current_cycle_));
  state.insert_or_assign(
      Value("last-complete-prefix"),
      last_complete_prefix_index_ < 0
          ? Value()
          : Value(crawler_prefixes()[static_cast<std::size_t>(last_complete_prefix_index_)]));
  state.insert_or_assign(Value("last-complete-bucket"), optional_text(last_complete_bucket_));
  state.insert_or_assign(Value("current-cycle-start-time"), Value(current_cycle_start_time_));
  add_state_entries(state);
  return Value(std::move(state));
}

// get_state is virtual, so whatever a subclass adds by overriding it is saved too.
void ShareCrawler::save_state() {
  util::write_atomically(state_path_, util::jsonbytes::dumps_bytes(get_state()));
}

Value ShareCrawler::get_progress() const {
  ValueMap progress;
  // Times are given relative to now. During a slice next_wake_time_ is unset, so the value is
  // empty then.
  auto minus_now = [&](const std::optional<double>& t) { return t ? Value(*t - now()) : Value(); };
  std::int64_t finished = last_complete_prefix_index_ + 1;
  if (!current_cycle_) {
    progress.insert_or_assign(Value("cycle-in-progress"), Value(false));
    progress.insert_or_assign(Value("next-crawl-time"), optional_float(next_wake_time_));
    progress.insert_or_assign(Value("remaining-wait-time"), minus_now(next_wake_time_));
  } else {
    // With 256 of the 1024 prefixes finished this reports 25 percent. If the last prefix took 0.5
    // seconds, the 768 others are estimated at 384 seconds.
    const double total = static_cast<double>(crawler_prefixes().size());
    progress.insert_or_assign(Value("cycle-in-progress"), Value(true));
    progress.insert_or_assign(Value("cycle-complete-percentage"),
                              Value(100.0 * static_cast<double>(finished) / total));
    progress.insert_or_assign(
        Value("estimated-cycle-complete-time-left"),
        last_prefix_elapsed_time_
            ? Value((total - static_cast<double>(finished)) * *last_prefix_elapsed_time_)
            : Value());
    progress.insert_or_assign(Value("remaining-sleep-time"), minus_now(next_wake_time_));
  }
  // A measured whole cycle is preferred. Before there is one, the last prefix's time is scaled up
  // to 1024 prefixes, and without either the estimate stays empty.
  Value per_cycle;
  if (last_cycle_elapsed_time_) {
    per_cycle = Value(*last_cycle_elapsed_time_);
  } else if (last_prefix_elapsed_time_) {
    per_cycle = Value(1024.0 * *last_prefix_elapsed_time_);
  }
  progress.insert_or_assign(Value("estimated-time-per-cycle"), per_cycle);
  return Value(std::move(progress));
}

void ShareCrawler::start_service() {
  sleeping_between_cycles_ = true;
  current_sleep_time_ = timing_.slow_start;
  next_wake_time_ = now() + timing_.slow_start;
  arm(timing_.slow_start);
  util::Service::start_service();
}

// The timer goes first, so that no slice can run between the save and the next start.
Deferred<void> ShareCrawler::stop_service() {
  if (timer_.active()) timer_.cancel();
  save_state();
  return util::Service::stop_service();
}

void ShareCrawler::arm(double delay) {
  timer_ = loop_.call_later(delay, [this] { run_slice(); });
}

// Throws rather than returns, to leave nested loops at once. Call it just after progress is
// recorded, and just within walk(), which catches the exception; as it is not a std::exception,
// the handler in run_slice would let it through.
void ShareCrawler::yield_if_slice_over() const {
  if (now() >= slice_start_ + timing_.cpu_slice) throw TimeSliceExceeded{};
}

// One slice: walk, save, then arm the timer for the next. The sleep fields are cleared first, so
// get_progress shows no wake time while the slice works.
void ShareCrawler::run_slice() {
  slice_start_ = now();
  timer_ = util::DelayedCall();
  current_sleep_time_.reset();
  next_wake_time_.reset();
  sleeping_between_cycles_ = false;
  bool finished_cycle;
  try {
    finished_cycle = walk();
  } catch (const std::exception&) {
    // The slice ends without saving; no further slice until the next start.
    util::err(std::current_exception(), "share crawler slice failed", {{"statefile", state_path_}},
              {.facility = "merva.storage"});
    return;
  }
  save_state();
  // A service stopped during the walk still has its state saved, but gets no new timer.
  if (!running()) return;
  double elapsed = now() - slice_start_;
  // Stretches work plus sleep so that work is the allowed fraction. A slice of 1 second at 0.1
  // gives 1 / 0.1 - 1 = 9 seconds of sleep. A slice of 40 seconds would give 360, which the clamp
  // cuts to 299.
  double sleep = elapsed / timing_.allowed_cpu_percentage - elapsed;
  sleep = std::clamp(sleep, 0.0, 299.0);
  if (finished_cycle) {
    sleeping_between_cycles_ = true;
    // The minimum is applied after the clamp, so the sleep between cycles may be longer than 299
    // seconds.
    sleep = std::max(sleep, timing_.minimum_cycle_time);
  }
  current_sleep_time_ = sleep;
  next_wake_time_ = now() + sleep;
  yielding(sleep);
  arm(sleep);
}

bool ShareCrawler::walk() {
  // Skipped when a cycle is being resumed, so started_cycle runs once per cycle and totals
  // restored from the state file survive a restart.
  if (!current_cycle_) {
    last_cycle_started_time_ = now();
    current_cycle_start_time_ = now();
    current_cycle_ = last_cycle_finished_ ? *last_cycle_finished_ + 1 : 0;
    started_cycle(*current_cycle_);
  }
  const std::int64_t cycle = *current_cycle_;
  const auto& prefixes = crawler_prefixes();
  try {
    for (std::size_t i = static_cast<std::size_t>(last_complete_prefix_index_ + 1);
         i < prefixes.size(); ++i) {
      const std::string& prefix = prefixes[i];
      std::string prefixdir = sharedir_ + "/" + prefix;
      // A prefix may take several slices. Keeping its listing means that the later slices go on
      // through the same names without reading the directory again.
      if (!bucket_cache_ || bucket_cache_->first != i) {
        bucket_cache_.emplace(i, sorted_listing(prefixdir));
      }
      process_prefixdir(cycle, prefix, prefixdir, bucket_cache_->second);
      // Recorded before the time check below; otherwise the next slice would go through a finished
      // prefix again.
      last_complete_prefix_index_ = static_cast<std::int64_t>(i);
      // Measured from one prefix's end to the next, so sleeps between slices are included. The
      // first prefix of a cycle has no earlier end to measure from.
      if (last_prefix_finished_time_)
        last_prefix_elapsed_time_ = now() - *last_prefix_finished_time_;
      last_prefix_finished_time_ = now();
      finished_prefix(cycle, prefix);
      yield_if_slice_over();
    }
  } catch (const TimeSliceExceeded&) {
    // The cycle goes on in the next slice; the last prefix may have been the
    // last one, which finishes the cycle below.
    if (last_complete_prefix_index_ + 1 < static_cast<std::int64_t>(prefixes.size())) return false;
  }
  last_complete_prefix_index_ = -1;
  last_prefix_finished_time_.reset();
  // Unset when the cycle was begun before a restart, in which case no duration is taken.
  if (last_cycle_started_time_) last_cycle_elapsed_time_ = now() - *last_cycle_started_time_;
  // Must be cleared: the next cycle starts at the lowest names, and all up to the old resume point
  // would be skipped.
  last_complete_bucket_.reset();
  last_cycle_finished_ = cycle;
  current_cycle_.reset();
  finished_cycle(cycle);
  save_state();
  return true;
}

// A bucket is marked done after process_bucket returns and before the time check. A throw from
// process_bucket leaves it unmarked, while running out of time never repeats it. At least one
// bucket is processed before a slice can end here, so the walk moves on even with a tiny
// cpu_slice.
void ShareCrawler::process_prefixdir(std::int64_t cycle, const std::string& prefix,
                                     const std::string& prefixdir,
                                     const std::vector<std::string>& buckets) {
  for (const std::string& bucket : buckets) {
    // Buckets are walked in byte order, so the last one done is a resume
    // point across prefixes too.
    if (last_complete_bucket_ && bucket <= *last_complete_bucket_) continue;
    process_bucket(cycle, prefix, prefixdir, bucket);
    last_complete_bucket_ = bucket;
    yield_if_slice_over();
  }
}

BucketCountingCrawler::BucketCountingCrawler(std::string sharedir, const std::string& statefile,
                                             util::EventLoop& loop, std::size_t num_sample_prefixes)
    : ShareCrawler(std::move(sharedir), statefile, loop, TIMING),
      num_sample_prefixes_(num_sample_prefixes) {
  load_state();
}

// May run twice in one load: once with a saved state that turns out to be malformed, then with
// null. Clearing first removes what the failed attempt had parsed.
void BucketCountingCrawler::add_initial_state(const ValueMap* saved) {
  bucket_counts_.clear();
  last_complete_bucket_count_.reset();
  storage_index_samples_.clear();
  if (saved == nullptr) return;
  if (const Value* counts = saved->find(Value("bucket-counts"))) {
    for (const auto& [cycle, per_prefix] : counts->as_map()) {
      // Keys are decimal text, so "7" becomes cycle 7. Text that is no number makes stoll throw,
      // and load_state starts afresh.
      auto& counts_of_cycle = bucket_counts_[std::stoll(cycle.as_text())];
      for (const auto& [prefix, count] : per_prefix.as_map()) {
        counts_of_cycle[prefix.as_text()] = count.as_int64();
      }
    }
  }
  last_complete_bucket_count_ = read_optional_int(*saved, "last-complete-bucket-count");
  if (const Value* samples = saved->find(Value("storage-index-samples"))) {
    for (const auto& [prefix, sample] : samples->as_map()) {
      const auto& pair = sample.items();
      if (pair.size() != 2) throw std::invalid_argument("bad storage-index sample");
      std::vector<std::string> names;
      for (const Value& name : pair[1].items()) names.push_back(name.as_text());
      storage_index_samples_[prefix.as_text()] = {pair[0].as_int64(), std::move(names)};
    }
  }
}

void BucketCountingCrawler::add_state_entries(ValueMap& state) const {
  ValueMap counts;
  for (const auto& [cycle, per_prefix] : bucket_counts_) {
    ValueMap counts_of_cycle;
    for (const auto& [prefix, count] : per_prefix) {
      counts_of_cycle.insert_or_assign(Value(prefix), Value(count));
    }
    // Cycle numbers are JSON keys, so decimal text.
    counts.insert_or_assign(Value(std::to_string(cycle)), Value(std::move(counts_of_cycle)));
  }
  state.insert_or_assign(Value("bucket-counts"), Value(std::move(counts)));
  state.insert_or_assign(Value("last-complete-bucket-count"),
                         optional_int(last_complete_bucket_count_));
  ValueMap samples;
  for (const auto& [prefix, sample] : storage_index_samples_) {
    Value::List names(sample.second.begin(), sample.second.end());
    samples.insert_or_assign(Value(prefix),
                             Value::list({Value(sample.first), Value::list(std::move(names))}));
  }
  state.insert_or_assign(Value("storage-index-samples"), Value(std::move(samples)));
}

// Replaces the base walk over buckets: the size of the listing is the count. No time check happens
// inside a prefix, so a slice of this crawler ends between prefixes.
void BucketCountingCrawler::process_prefixdir(std::int64_t cycle, const std::string& prefix,
                                              const std::string& /*prefixdir*/,
                                              const std::vector<std::string>& buckets) {
  bucket_counts_[cycle][prefix] = static_cast<std::int64_t>(buckets.size());
  const auto& prefixes = crawler_prefixes();
  // The min keeps the iterator inside the list when more samples are asked for than there are
  // prefixes. With 1, just the first prefix is sampled; with 0, none.
  auto last_sampled = prefixes.begin() +
                      static_cast<std::ptrdiff_t>(std::min(num_sample_prefixes_, prefixes.size()));
  if (std::find(prefixes.begin(), last_sampled, prefix) != last_sampled) {
    storage_index_samples_[prefix] = {cycle, buckets};
  }
}

// A total is taken when all 1024 prefixes have a count for this cycle. Otherwise the previous
// total and the counts stay as they are.
void BucketCountingCrawler::finished_cycle(std::int64_t cycle) {
  auto it = bucket_counts_.find(cycle);
  if (it != bucket_counts_.end() && it->second.size() == crawler_prefixes().size()) {
    std::int64_t total = 0;
    for (const auto& [prefix, count] : it->second) total += count;
    last_complete_bucket_count_ = total;
    // Moved out before the clear, which would destroy it. Afterwards the map holds this cycle
    // alone and doesn't grow from cycle to cycle.
    auto keep = std::move(it->second);
    bucket_counts_.clear();
    bucket_counts_[cycle] = std::move(keep);
  }
  // Samples not refreshed during this cycle are dropped, for instance those of a prefix no longer
  // sampled after num_sample_prefixes was lowered.
  std::erase_if(storage_index_samples_,
                [cycle](const auto& entry) { return entry.second.first != cycle; });
}

}  // namespace merva::storage
