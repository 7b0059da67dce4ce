// What the status records of a publish and of a retrieve share: when the
// operation started, which file, its encoding and size, the current step,
// progress and whether it is still active. Each kind numbers its records
// with a counter of its own, which the status pages link by.
//
// Loop-thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "node/mutable/servermap.hpp"
#include "node/util/bytes.hpp"

namespace merva::mutable_ {

class OperationStatus {
 public:
  double get_started() const { return started_; }
  const std::optional<Bytes>& get_storage_index() const { return storage_index_; }
  // ("?", "?") until known.
  std::pair<std::string, std::string> get_encoding() const { return encoding_; }
  bool using_helper() const { return false; }
  std::optional<std::uint64_t> get_size() const { return size_; }
  const std::string& get_status() const { return status_; }
  double get_progress() const { return progress_; }
  bool get_active() const { return active_; }
  std::uint64_t get_counter() const { return counter_; }

  void set_storage_index(Bytes si) { storage_index_ = std::move(si); }
  // Mutable operations never use a helper.
  void set_helper(bool) {}
  void set_encoding(unsigned k, unsigned n) { encoding_ = {std::to_string(k), std::to_string(n)}; }
  void set_size(std::uint64_t size) { size_ = size; }
  void set_status(std::string status) { status_ = std::move(status); }
  void set_progress(double progress) { progress_ = progress; }
  void set_active(bool active) { active_ = active; }

 protected:
  explicit OperationStatus(std::uint64_t counter) : counter_(counter), started_(servermap_now()) {}

 private:
  std::uint64_t counter_;
  double started_;
  std::optional<Bytes> storage_index_;
  std::pair<std::string, std::string> encoding_{"?", "?"};
  std::optional<std::uint64_t> size_;
  std::string status_ = "Not started";
  double progress_ = 0.0;
  bool active_ = true;
};

}  // namespace merva::mutable_
