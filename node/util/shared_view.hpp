// SharedView: a view that keeps its bytes alive, so bytes that arrived in
// one buffer can be passed on (to another owner, to a pool thread) in parts,
// without copying. Thread-agnostic: the buffer is read-only while shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "node/util/bytes.hpp"

namespace merva {

// A part of a shared buffer, and the buffer.
class SharedView {
 public:
  SharedView() = default;
  // The whole of `owner`.
  SharedView(std::shared_ptr<const Bytes> owner)  // NOLINT(google-explicit-constructor)
      : view_(owner ? BytesView(*owner) : BytesView()), owner_(std::move(owner)) {}
  // `view`, which lies inside `*owner`.
  SharedView(std::shared_ptr<const Bytes> owner, BytesView view)
      : view_(view), owner_(std::move(owner)) {}
  // Takes `bytes` over.
  static SharedView of(Bytes bytes) {
    return SharedView(std::make_shared<const Bytes>(std::move(bytes)));
  }

  BytesView view() const { return view_; }
  operator BytesView() const { return view_; }  // NOLINT(google-explicit-constructor)
  const std::uint8_t* data() const { return view_.data(); }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  const std::shared_ptr<const Bytes>& owner() const { return owner_; }
  // The part [offset, offset + length) of this view, sharing its buffer.
  SharedView sub(std::size_t offset, std::size_t length) const {
    return SharedView(owner_, view_.subspan(offset, length));
  }

 private:
  BytesView view_;
  std::shared_ptr<const Bytes> owner_;
};

}  // namespace merva
