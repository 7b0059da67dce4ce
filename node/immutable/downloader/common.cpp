/*
 * Gives the downloader's errors their type names, runs cancel handles at most once, and supplies
 * small helpers for message text and the clock.
 */
#include "node/immutable/downloader/common.hpp"

#include "node/util/base32.hpp"
#include "node/util/eventloop.hpp"

namespace merva::immutable::downloader {

BadSegmentNumberError::BadSegmentNumberError(std::string message)
    : RaisableError("BadSegmentNumberError", {std::move(message)}) {}
WrongSegmentError::WrongSegmentError(std::string message)
    : RaisableError("WrongSegmentError", {std::move(message)}) {}
BadCiphertextHashError::BadCiphertextHashError(std::string message)
    : RaisableError("BadCiphertextHashError", {std::move(message)}) {}

// The flag is cleared and the action moved out before it runs, so an action that calls cancel()
// again finds the handle already spent.
void Cancel::cancel() {
  if (!active_) return;
  active_ = false;
  auto action = std::move(action_);
  action_ = nullptr;
  if (action) action(*this);
}

std::string si_prefix(BytesView storage_index) {
  // The minimum keeps an index shorter than 8 bytes within its range.
  auto b32 =
      to_text(util::b2a(storage_index.first(std::min<std::size_t>(8, storage_index.size()))));
  return b32.substr(0, 12);
}

std::string bytes_literal(std::string_view text) { return "b'" + std::string(text) + "'"; }

double now() { return util::EventLoop::current().seconds(); }

}  // namespace merva::immutable::downloader
