// Long-running operations of the gateway driven from the command line: the
// operation is started under a fresh operation handle, then its status is
// polled (at 1, 5, 10, 30, 60, 90 and 120 seconds, then every 120 seconds)
// until it has finished; the finished status is released by the fetch.
//
// Callers: stats. Runs on the command's thread and sleeps between polls.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "node/cli/filestore_options.hpp"
#include "node/util/value.hpp"

namespace merva::cli {

class SlowOperationRunner {
 public:
  virtual ~SlowOperationRunner() = default;
  int run(OneLocationOptions& options, bool raw);

  // Seconds after the start request of poll `n` (0-based).
  static double poll_time(std::size_t n);

 protected:
  // The start URL of the operation below `base` (the grid URL).
  virtual std::string make_url(const std::string& base, const std::string& ophandle) = 0;
  virtual void write_results(const Value& data, std::ostream& out) = 0;

 private:
  // Sleeps, polls; the body of the finished status, or none after printing
  // the failure.
  std::optional<std::string> wait_for_results(OneLocationOptions& options,
                                              const std::string& ophandle);
};

// A fresh operation handle: 16 random bytes in lower-case base32.
std::string new_ophandle();

}  // namespace merva::cli
