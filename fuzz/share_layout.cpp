// The share data of an immutable file as a server returns it: the header
// (versions 1 and 2) and every region the reader fetches from the offsets
// it names. The server is the input itself, answering reads the way a
// storage server does (short at the end of the share).
#include <algorithm>

#include "fuzz/fuzz_support.hpp"
#include "node/immutable/layout.hpp"

using namespace merva;
using namespace merva::immutable;

namespace {

class InputBucket final : public ReadBucketProxy {
 public:
  explicit InputBucket(BytesView share)
      : ReadBucketProxy(nullptr, nullptr, Bytes(16, 0)), share_(share) {}

 protected:
  Deferred<Bytes> read(std::uint64_t offset, std::uint64_t length) override {
    const std::uint64_t start = std::min<std::uint64_t>(offset, share_.size());
    const std::uint64_t n = std::min<std::uint64_t>(length, share_.size() - start);
    return succeed(Bytes(share_.begin() + start, share_.begin() + start + n));
  }

 private:
  BytesView share_;
};

template <class T>
void expect_layout_result(Deferred<T> d) {
  fuzz::allow_only<LayoutInvalid>(std::move(d));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  BytesView share = fuzz::input(data, size);
  InputBucket bucket(share);
  try {
    (void)bucket._parse_offsets(share);
  } catch (const LayoutInvalid&) {
    return 0;
  }
  expect_layout_result(bucket.get_uri_extension());
  expect_layout_result(bucket.get_share_hashes());
  expect_layout_result(bucket.get_block_hashes({0}));
  expect_layout_result(bucket.get_crypttext_hashes());
  expect_layout_result(bucket.get_block_data(0, 64, 64));
  expect_layout_result(bucket.get_block_data(1, 64, 3));
  return 0;
}
