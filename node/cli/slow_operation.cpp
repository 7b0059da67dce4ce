// Long-running operations (see slow_operation.hpp).
#include "node/cli/slow_operation.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "node/cli/common_http.hpp"
#include "node/cli/filestore_commands.hpp"
#include "node/cli/json_fields.hpp"
#include "node/util/base32.hpp"
#include "node/util/encodingutil.hpp"
#include "node/util/jsonbytes.hpp"

namespace merva::cli {

// getrandom may deliver fewer bytes than asked, so the loop goes on from the filled offset until
// all 16 are there. Any error other than an interrupted call throws, so a handle is never built
// from partly filled bytes.
std::string new_ophandle() {
  Bytes bits(16);
  std::size_t filled = 0;
  while (filled < bits.size()) {
    ssize_t got = ::getrandom(bits.data() + filled, bits.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
  return to_text(util::b2a(bits));
}

// Polls 0 to 6 come from the table. From n = 7 the formula takes over without a gap after 120: n =
// 7 gives 120 * 2 = 240, n = 8 gives 360.
double SlowOperationRunner::poll_time(std::size_t n) {
  static constexpr double FIRST[] = {1, 5, 10, 30, 60, 90, 120};
  if (n < std::size(FIRST)) return FIRST[n];
  return 120.0 * static_cast<double>(n - std::size(FIRST) + 2);
}

// Returns 0 once the results are written, and 1 if the location can't be resolved, the start
// request is refused, polling fails or raw output is unprintable.
int SlowOperationRunner::run(OneLocationOptions& options, bool raw) {
  std::string ophandle = new_ophandle();
  auto location = resolve_starting_point(options, options.where, *options.err);
  if (!location) return 1;
  std::string base = location->url;
  auto started = do_http("POST", make_url(base, ophandle));
  // A redirect counts as started too; its target is not used here, since progress is followed
  // through the handle.
  if (started->status != 200 && started->status != 302) {
    *options.err << format_http_error("ERROR", *started) << "\n";
    return 1;
  }
  auto body = wait_for_results(options, ophandle);
  if (!body) return 1;
  if (raw) {
    if (util::is_printable_ascii(as_bytes_view(*body))) {
      *options.out << *body << "\n";
      return 0;
    }
    *options.err << "The JSON response contained unprintable characters:\n"
                 << util::quote_output(*body) << "\n";
    return 1;
  }
  write_results(util::jsonbytes::loads(*body), *options.out);
  return 0;
}

std::optional<std::string> SlowOperationRunner::wait_for_results(OneLocationOptions& options,
                                                                 const std::string& ophandle) {
  // Nothing is put between the two parts, so node_url must already end in a slash. The finished
  // status can be fetched just once, which is why the body is handed back to the caller.
  std::string url = options.node_url + "operations/" + ophandle +
                    "?t=status&output=JSON&release-after-complete=true";
  double slept = 0;
  for (std::size_t n = 0;; ++n) {
    double at = poll_time(n);
    // poll_time gives offsets from the start, so only the difference is slept: 1, 4, 5, 20 seconds
    // and so on. Time spent in the requests is not deducted, so real polls drift a little later.
    std::this_thread::sleep_for(std::chrono::duration<double>(at - slept));
    slept = at;
    auto response = do_http("GET", url);
    if (response->status != 200) {
      *options.err << format_http_error("ERROR", *response) << "\n";
      return std::nullopt;
    }
    std::string body = response->read();
    Value status = util::jsonbytes::loads(body);
    // A "finished" field that yields no boolean counts as not finished, and polling goes on.
    if (json::boolean(json::member(status, "finished")).value_or(false)) return body;
  }
}

}  // namespace merva::cli
