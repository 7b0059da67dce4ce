// A mutable share (SDMF or MDMF) as a server returns it: the header checks
// and every getter of the share reader over the whole share, the SDMF
// unpacker, and the checkstrings. Every fault must be a BadShareError.
#include "fuzz/fuzz_support.hpp"
#include "node/mutable/common.hpp"
#include "node/mutable/layout.hpp"
#include "node/mutable/share_reader.hpp"

using namespace merva;
using namespace merva::mutable_;

namespace {

template <class T>
void expect_share_result(Deferred<T> d) {
  fuzz::allow_only<BadShareError>(std::move(d));
}

template <class F>
void expect_share_fault_only(F&& f) {
  fuzz::allow_only<BadShareError>(std::forward<F>(f));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  BytesView share = fuzz::input(data, size);
  expect_share_fault_only([&] { (void)unpack_share(share); });
  expect_share_fault_only([&] { (void)unpack_share_hash_chain(share); });
  expect_share_fault_only([&] { (void)unpack_sdmf_checkstring(share); });
  expect_share_fault_only([&] { (void)unpack_mdmf_checkstring(share); });

  std::optional<ParsedHeader> header;
  expect_share_fault_only([&] { header = parse_mutable_header(share); });
  if (!header) return 0;

  auto reader = std::make_shared<MDMFSlotReadProxy>(nullptr, Bytes(16, 0), 0,
                                                    Bytes(share.begin(), share.end()), true);
  expect_share_result(reader->get_verinfo());
  expect_share_result(reader->get_prefix());
  expect_share_result(reader->get_checkstring());
  expect_share_result(reader->get_encprivkey());
  expect_share_result(reader->get_signature());
  expect_share_result(reader->get_verification_key());
  expect_share_result(reader->get_blockhashes());
  expect_share_result(reader->get_sharehashes());
  expect_share_result(reader->get_blockhashes(std::set<std::uint64_t>{0}));
  for (std::uint64_t segnum : {std::uint64_t(0), std::uint64_t(1), header->geometry.num_segments - 1,
                               header->geometry.num_segments}) {
    expect_share_result(reader->get_block_and_salt(segnum));
  }
  return 0;
}
