// The share crawler: walks every bucket of a storage server in the
// background, one cycle after another, in short slices that use a small share
// of the processor, keeping its position in a JSON state file so that a
// restart continues where it stopped. `BucketCountingCrawler` counts buckets;
// the lease checker (expirer.hpp) is the other subclass.
//
// State files are "<statefile>.json", saved through "<statefile>.json.tmp".
// A file at "<statefile>" itself is of the older format: creation fails with
// MigratePickleFileError until `upgrade_pickle_to_json` has converted it.
//
// Loop thread only; a slice never yields in the middle. Times are the event
// loop's seconds (wall-clock seconds on the real clock).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "node/util/eventloop.hpp"
#include "node/util/service.hpp"
#include "node/util/value.hpp"

namespace merva::storage {

// An older-format crawler file is present at `path()`.
class MigratePickleFileError : public std::runtime_error {
 public:
  explicit MigratePickleFileError(std::string path);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A path ending in ".json" is used as it is; otherwise MigratePickleFileError
// when a file exists at the path itself, else the path with ".json" appended.
std::string confirm_json_format(const std::string& path);

// Converts the older-format file at `state_path` (if any) to JSON at
// `state_path` + ".json" through `convert`, then deletes the older file.
// Answers the JSON path.
std::string upgrade_pickle_to_json(const std::string& state_path,
                                   const std::function<Value(const Value&)>& convert);
// The converters of the three files: the crawler states, and the lease
// checker's history.
Value convert_pickle_state_to_json(const Value& state);
Value convert_pickle_history_to_json(const Value& history);
Value convert_cycle_data(const Value& cycle);

// The 1024 prefix directory names, in byte order (digits before letters).
const std::vector<std::string>& crawler_prefixes();

class ShareCrawler : public util::Service {
 public:
  // Seconds, except the fraction. Tests shorten them.
  struct Timing {
    double slow_start = 300;              // delay of the first slice after start
    double allowed_cpu_percentage = 0.1;  // fraction of time spent working
    double cpu_slice = 1.0;               // length of one working slice
    double minimum_cycle_time = 300;      // least sleep after a finished cycle
  };

  // Checks the state path (MigratePickleFileError). Subclass constructors end
  // with `load_state()`.
  ShareCrawler(std::string sharedir, const std::string& statefile, util::EventLoop& loop,
               Timing timing);
  ~ShareCrawler() override;

  void start_service() override;
  // Cancels the timer and saves the state.
  Deferred<void> stop_service() override;

  Timing& timing() { return timing_; }
  const std::string& sharedir() const { return sharedir_; }
  const std::string& state_path() const { return state_path_; }

  // The state mapping as saved (the web status page reads it).
  virtual Value get_state() const;
  // "cycle-in-progress", progress and estimates of the time left.
  Value get_progress() const;

  void load_state();
  void save_state();

 protected:
  // --- Hooks, called on the loop ---
  // After the state is loaded or made: parse (from `saved`, absent for a new
  // state) or create the subclass's keys; throw to fall back to a new state.
  virtual void add_initial_state(const ValueMap* saved) { (void)saved; }
  // The subclass's keys, added to the saved state.
  virtual void add_state_entries(ValueMap& state) const { (void)state; }
  virtual void started_cycle(std::int64_t cycle) { (void)cycle; }
  // The base version calls process_bucket for each bucket not yet done.
  virtual void process_prefixdir(std::int64_t cycle, const std::string& prefix,
                                 const std::string& prefixdir,
                                 const std::vector<std::string>& buckets);
  virtual void process_bucket(std::int64_t cycle, const std::string& prefix,
                              const std::string& prefixdir, const std::string& storage_index_b32) {
    (void)cycle, (void)prefix, (void)prefixdir, (void)storage_index_b32;
  }
  virtual void finished_prefix(std::int64_t cycle, const std::string& prefix) {
    (void)cycle, (void)prefix;
  }
  virtual void finished_cycle(std::int64_t cycle) { (void)cycle; }
  virtual void yielding(double sleep_time) { (void)sleep_time; }

  // Ends the slice (at a bucket boundary) once the slice has lasted cpu_slice.
  void yield_if_slice_over() const;
  // The crawler's clock: the loop's seconds. Tests override it to make time
  // pass within a slice.
  virtual double now() const { return loop_.seconds(); }
  util::EventLoop& loop() const { return loop_; }
  std::optional<std::int64_t> current_cycle() const { return current_cycle_; }
  const std::optional<std::string>& last_complete_bucket() const { return last_complete_bucket_; }
  void set_last_complete_bucket(std::string name) { last_complete_bucket_ = std::move(name); }
  double current_cycle_start_time() const { return current_cycle_start_time_; }

 private:
  void arm(double delay);
  void run_slice();
  // True when the cycle finished; false when the slice ran out of time.
  bool walk();
  void reset_state();

  std::string sharedir_;
  std::string state_path_;
  util::EventLoop& loop_;
  Timing timing_;
  util::DelayedCall timer_;
  std::optional<std::pair<std::size_t, std::vector<std::string>>> bucket_cache_;

  std::optional<double> current_sleep_time_;
  std::optional<double> next_wake_time_;
  std::optional<double> last_prefix_finished_time_;
  std::optional<double> last_prefix_elapsed_time_;
  std::optional<double> last_cycle_started_time_;
  std::optional<double> last_cycle_elapsed_time_;
  std::int64_t last_complete_prefix_index_ = -1;
  bool sleeping_between_cycles_ = false;
  double slice_start_ = 0;

  // The saved state.
  std::optional<std::int64_t> last_cycle_finished_;
  std::optional<std::int64_t> current_cycle_;
  std::optional<std::string> last_complete_bucket_;
  double current_cycle_start_time_ = 0;
};

class BucketCountingCrawler final : public ShareCrawler {
 public:
  static constexpr Timing TIMING{300, 0.1, 1.0, 3600};

  BucketCountingCrawler(std::string sharedir, const std::string& statefile, util::EventLoop& loop,
                        std::size_t num_sample_prefixes = 1);

  // The total of the last cycle whose counts cover all 1024 prefixes.
  std::optional<std::int64_t> last_complete_bucket_count() const {
    return last_complete_bucket_count_;
  }

 protected:
  void add_initial_state(const ValueMap* saved) override;
  void add_state_entries(ValueMap& state) const override;
  void process_prefixdir(std::int64_t cycle, const std::string& prefix,
                         const std::string& prefixdir,
                         const std::vector<std::string>& buckets) override;
  void finished_cycle(std::int64_t cycle) override;

 private:
  std::size_t num_sample_prefixes_;
  std::map<std::int64_t, std::map<std::string, std::int64_t>> bucket_counts_;
  std::optional<std::int64_t> last_complete_bucket_count_;
  std::map<std::string, std::pair<std::int64_t, std::vector<std::string>>> storage_index_samples_;
};

}  // namespace merva::storage
