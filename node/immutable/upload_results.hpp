// What an immutable upload delivers: `UploadResults`, the record every upload
// road (literal, direct, assisted) hands back with the read cap, and
// `HelperUploadResults`, the copyable record in which an upload helper reports
// its results to the client over RPC.
//
// Callers: the CHK and literal uploaders build UploadResults, the uploader
// sets the read cap, the status pages read them; the helper and the assisted
// uploader send and receive HelperUploadResults. Plain values after
// construction (except the one read cap set by the uploader); loop thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "node/core/upload_interfaces.hpp"
#include "node/core/uri_extension.hpp"
#include "node/util/bytes.hpp"
#include "node/util/value.hpp"

namespace merva::immutable {

// The URI extension block's mapping as the results show it: text keys to
// integers or byte strings.
ValueMap ueb_value_map(const UEBData& data);

struct UploadResultsFields {
  std::uint64_t file_size = 0;
  // Bytes of ciphertext a helper fetched from the client: 0 for direct and
  // literal uploads, none when a helper found the file already in the grid.
  std::optional<std::uint64_t> ciphertext_fetched = 0;
  std::uint64_t preexisting_shares = 0;
  std::uint64_t pushed_shares = 0;
  // None when a helper reported no servers for its shares.
  std::optional<std::map<ShareNumber, ServerSet>> sharemap;
  std::map<std::shared_ptr<IServer>, std::set<ShareNumber>> servermap;
  std::map<std::string, double> timings;
  // None for literal files.
  std::optional<ValueMap> uri_extension_data;
  std::optional<Bytes> uri_extension_hash;
  std::optional<Bytes> verifycapstr;
};

class UploadResults : public IUploadResults {
 public:
  explicit UploadResults(UploadResultsFields fields) : fields_(std::move(fields)) {}

  // The uploader stores the final read cap here.
  void set_uri(Bytes uri) { uri_ = std::move(uri); }

  std::uint64_t get_file_size() const override { return fields_.file_size; }
  // Empty until set_uri.
  Bytes get_uri() const override { return uri_.value_or(Bytes{}); }
  // 0 when none.
  std::uint64_t get_ciphertext_fetched() const override {
    return fields_.ciphertext_fetched.value_or(0);
  }
  std::uint64_t get_preexisting_shares() const override { return fields_.preexisting_shares; }
  std::uint64_t get_pushed_shares() const override { return fields_.pushed_shares; }
  // Empty when none.
  std::map<ShareNumber, ServerSet> get_sharemap() const override {
    return fields_.sharemap.value_or(std::map<ShareNumber, ServerSet>{});
  }
  std::map<std::shared_ptr<IServer>, std::set<ShareNumber>> get_servermap() const override {
    return fields_.servermap;
  }
  std::map<std::string, double> get_timings() const override { return fields_.timings; }
  // Empty for literal files.
  ValueMap get_uri_extension_data() const override {
    return fields_.uri_extension_data.value_or(ValueMap{});
  }
  // Empty for literal files.
  Bytes get_verifycapstr() const override { return fields_.verifycapstr.value_or(Bytes{}); }

  // The stored fields as given (none stays none).
  const UploadResultsFields& fields() const { return fields_; }
  bool has_uri() const { return uri_.has_value(); }

 private:
  UploadResultsFields fields_;
  std::optional<Bytes> uri_;
};

// The results an upload helper sends to its client. Server ids are the raw id
// byte strings. Travels as the copyable record of upload_results_type_name().
struct HelperUploadResults {
  std::map<std::string, double> timings;
  std::map<ShareNumber, std::set<Bytes>> sharemap;
  std::map<Bytes, std::set<ShareNumber>> servermap;
  std::optional<std::uint64_t> file_size;
  std::optional<std::uint64_t> ciphertext_fetched;
  std::optional<Bytes> uri;
  std::optional<std::uint64_t> preexisting_shares;
  std::optional<std::uint64_t> pushed_shares;
  std::optional<Bytes> uri_extension_hash;
  std::optional<ValueMap> uri_extension_data;
  std::optional<Bytes> verifycapstr;
  // The record came with a share map in the older form (a plain string per
  // share number); `sharemap` is then empty and says nothing.
  bool sharemap_in_older_form = false;

  // Registers the copyable type name with the RPC layer (idempotent); every
  // process that sends or receives the record calls it first.
  static void register_copyable_type();
  // The same, and the helper protocol's remote interfaces, so that calls and
  // answers of both sides are checked against them (idempotent).
  static void register_helper_protocol();

  // The copyable record.
  Value to_value() const;
  // From a received record (the copyable marker or its bare state). A share
  // map holding a plain string as a value (the form of older helpers) is
  // dropped, not refused. Anything else that does not fit (a wrong kind, a share number above 255, an unknown
  // type name) is refused with std::invalid_argument naming the field; the
  // values themselves are not shown, as results carry caps.
  static HelperUploadResults from_value(const Value& value);
};

}  // namespace merva::immutable
