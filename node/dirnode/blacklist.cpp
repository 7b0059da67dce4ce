/*
 * Parses the blacklist text into a map from binary storage index to reason and answers lookups
 * from it. Each lookup first compares the file's modification time with the one recorded after the
 * last complete parse, and reads the text afresh only when it is later; the map and that time are
 * the state these calls share. A listed node is then stood for by a wrapper that passes cap
 * questions through to the node it holds. Its content operations all end in one throwing helper,
 * while sizes and checks succeed with an empty answer.
 */
#include "node/dirnode/blacklist.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "node/core/unknown.hpp"
#include "node/util/base32.hpp"
#include "node/util/encodingutil.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/log.hpp"

namespace merva::dirnode {
namespace {

constexpr std::string_view BLACKLIST_FACILITY = "merva.blacklist";
// Counted in decoded bytes, not in base32 characters.
constexpr std::size_t STORAGE_INDEX_SIZE = 16;

// Tests the six ASCII blanks directly, so the answer does not depend on the locale. Carriage
// return is among them, which lets files with CRLF line ends parse.
bool is_blank(std::uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Only narrows the view, so the result points into the caller's buffer and must not outlive it. A
// line of blanks comes out empty.
BytesView strip(BytesView line) {
  while (!line.empty() && is_blank(line.front())) line = line.subspan(1);
  while (!line.empty() && is_blank(line.back())) line = line.first(line.size() - 1);
  return line;
}

// (storage index, reason) of one stripped, non-comment line.
std::pair<Bytes, Bytes> parse_line(BytesView line) {
  // For "abc  too big", gap stops at 3 and reason_start at 5, giving "abc" and "too big"; blanks
  // inside the reason are kept.
  std::size_t gap = 0;
  while (gap < line.size() && !is_blank(line[gap])) ++gap;
  std::size_t reason_start = gap;
  while (reason_start < line.size() && is_blank(line[reason_start])) ++reason_start;
  BytesView si_text = line.first(gap);
  BytesView reason = line.subspan(reason_start);
  // The line is already stripped, so an empty reason means it holds a single word. This is tested
  // first, so such a line gets this message even if the word is not base32.
  if (reason.empty()) {
    throw std::invalid_argument("blacklist line " + util::quote_output(line) +
                                " has no reason after the storage index");
  }
  if (!util::could_be_base32_encoded(si_text)) {
    throw std::invalid_argument("blacklist line " + util::quote_output(line) +
                                " does not begin with a base32 storage index");
  }
  Bytes si = util::a2b(si_text);
  // Well-formed base32 of another length passes the test above, so the length needs its own.
  if (si.size() != STORAGE_INDEX_SIZE) {
    throw std::invalid_argument("blacklist line " + util::quote_output(line) +
                                " does not begin with a 16-byte storage index");
  }
  return {std::move(si), Bytes(reason.begin(), reason.end())};
}

void log_unusual(std::string_view text, util::LogFields fields = {}) {
  util::msg(text, std::move(fields),
            util::MsgOptions{.level = util::LogLevel::UNUSUAL, .facility = BLACKLIST_FACILITY});
}

}  // namespace

// The base class is initialised before the member, so the message is built from the reason while
// it is still intact; only then is it moved.
FileProhibited::FileProhibited(Bytes reason)
    : std::runtime_error("Access Prohibited: " + util::quote_output(reason, false)),
      reason_(std::move(reason)) {}

Blacklist::Blacklist(std::string blacklist_fn) : blacklist_fn_(std::move(blacklist_fn)) {
  read_blacklist();
}

void Blacklist::read_blacklist() {
  struct stat st {};
  if (::stat(blacklist_fn_.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is not a directory, so the file is as absent as with
    // ENOENT.
    if (errno == ENOENT || errno == ENOTDIR) {
      // Deleting the file is how an operator lifts every block; forgetting its
      // time makes a restored copy count again, whatever time it carries.
      entries_.clear();
      last_mtime_ns_.reset();
    } else {
      // Any other error, such as EACCES, does not show that the blocks were lifted, so entries and
      // time both stay.
      util::LogFields fields;
      util::set_field(fields, "error", std::string(std::strerror(errno)));
      log_unusual("cannot examine the blacklist file, keeping its last entries: %(error)s",
                  std::move(fields));
    }
    return;
  }
  const std::int64_t mtime_ns =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // An equal or earlier time counts as unchanged. The time is taken before the contents are read,
  // so an edit made in between that carries a later time is picked up by the next call.
  if (last_mtime_ns_ && mtime_ns <= *last_mtime_ns_) return;

  Bytes contents;
  try {
    // Read in full before the old entries are cleared, so a failure here leaves them in force.
    contents = util::read(blacklist_fn_);
  } catch (const std::exception& e) {
    util::LogFields fields;
    util::set_field(fields, "error", std::string(e.what()));
    log_unusual("cannot read the blacklist file, keeping its last entries: %(error)s",
                std::move(fields));
    return;
  }

  entries_.clear();
  BytesView rest = contents;
  try {
    while (!rest.empty()) {
      std::size_t end = 0;
      while (end < rest.size() && rest[end] != '\n') ++end;
      BytesView line = strip(rest.first(end));
      // Drops the line and its newline, if it has one. For "ab\ncd" the first round drops 3 bytes,
      // the second drops 2 and ends the loop.
      rest = rest.subspan(end < rest.size() ? end + 1 : end);
      if (line.empty() || line.front() == '#') continue;
      auto [si, reason] = parse_line(line);
      entries_.insert_or_assign(std::move(si), std::move(reason));
    }
  } catch (const std::invalid_argument& e) {
    util::LogFields fields;
    util::set_field(fields, "error", std::string(e.what()));
    util::msg("unparseable blacklist file: %(error)s", std::move(fields),
              util::MsgOptions{.level = util::LogLevel::WEIRD, .facility = BLACKLIST_FACILITY});
    throw;
  }
  // Set only once the last line has parsed; the failures above leave by return or throw first, so
  // they are retried.
  last_mtime_ns_ = mtime_ns;
}

std::optional<Bytes> Blacklist::check_storageindex(const std::optional<Bytes>& si) {
  read_blacklist();
  // The refresh comes before this test, so a malformed file raises even when there is no index to
  // look up.
  if (!si) return std::nullopt;
  auto found = entries_.find(*si);
  if (found == entries_.end()) return std::nullopt;
  util::LogFields fields;
  util::set_field(fields, "si", to_text(util::b2a(*si)));
  util::set_field(fields, "reason", util::quote_output(found->second));
  util::msg("blacklist prohibited access to SI %(si)s: %(reason)s", std::move(fields),
            util::MsgOptions{.facility = BLACKLIST_FACILITY});
  // Returned as a copy, so a later refresh that clears the map cannot affect it.
  return found->second;
}

ProhibitedNode::ProhibitedNode(NodePtr wrapped_node, Bytes reason)
    : wrapped_node_(std::move(wrapped_node)), reason_(std::move(reason)) {
  // The forwarding getters use the pointer without testing it, so null has to be refused here.
  if (!wrapped_node_) throw std::invalid_argument("ProhibitedNode needs a node to wrap");
}

bool ProhibitedNode::is_alleged_immutable() const {
  if (auto unknown = std::dynamic_pointer_cast<UnknownNode>(wrapped_node_)) {
    return unknown->is_alleged_immutable();
  }
  return !wrapped_node_->is_mutable();
}

// Being declared noreturn lets the functions below end in this call without returning a value.
void ProhibitedNode::prohibit() const { throw FileProhibited(reason_); }

Deferred<std::optional<std::uint64_t>> ProhibitedNode::get_current_size() {
  return succeed(std::optional<std::uint64_t>());
}

Deferred<std::shared_ptr<const ICheckResults>> ProhibitedNode::check(std::shared_ptr<IMonitor>,
                                                                     bool, bool) {
  // The Deferred succeeds with a null pointer, which DeepChecker hands to its results as it is.
  return succeed(std::shared_ptr<const ICheckResults>());
}

Deferred<std::shared_ptr<const ICheckAndRepairResults>> ProhibitedNode::check_and_repair(
    std::shared_ptr<IMonitor>, bool, bool) {
  return succeed(std::shared_ptr<const ICheckAndRepairResults>());
}

// These are plain functions, not coroutines, so the exception leaves the call itself and an
// errback on the result would never see it.
Deferred<std::shared_ptr<IReadable>> ProhibitedNode::get_best_readable_version() { prohibit(); }
Deferred<Bytes> ProhibitedNode::download_best_version() { prohibit(); }
Deferred<std::uint64_t> ProhibitedNode::get_size_of_best_version() { prohibit(); }
Deferred<Bytes> ProhibitedNode::download_to_data() { prohibit(); }
Deferred<std::shared_ptr<IConsumer>> ProhibitedNode::read(std::shared_ptr<IConsumer>, std::uint64_t,
                                                          std::optional<std::uint64_t>) {
  prohibit();
}
Deferred<std::shared_ptr<IMutableFileVersion>> ProhibitedNode::get_best_mutable_version() {
  prohibit();
}
Deferred<std::shared_ptr<IPublishStatus>> ProhibitedNode::overwrite(
    std::shared_ptr<IMutableUploadable>) {
  prohibit();
}
Deferred<std::shared_ptr<IPublishStatus>> ProhibitedNode::modify(Modifier) { prohibit(); }
Deferred<std::shared_ptr<mutable_::ServerMap>> ProhibitedNode::get_servermap(std::string) {
  prohibit();
}
Deferred<Bytes> ProhibitedNode::download_version(std::shared_ptr<mutable_::ServerMap>,
                                                 const mutable_::VersionInfo&) {
  prohibit();
}
Deferred<std::shared_ptr<IPublishStatus>> ProhibitedNode::upload(
    std::shared_ptr<IMutableUploadable>, std::shared_ptr<mutable_::ServerMap>) {
  prohibit();
}
std::optional<Bytes> ProhibitedNode::get_writekey() const { prohibit(); }

}  // namespace merva::dirnode
