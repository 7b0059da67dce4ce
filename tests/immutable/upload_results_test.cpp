// Tests of the upload results and of the helper's copyable results: the
// record survives the trip as it is, none stays none, and a record that does
// not fit is refused without showing its values.
#include "node/immutable/upload_results.hpp"

#include <gtest/gtest.h>

#include "node/core/remote_interfaces.hpp"
#include "node/rpc/remote.hpp"

namespace merva::immutable {
namespace {

// Share 7 sits on both servers and share 0 on the first alone; servermap tells the same placement
// from the servers' side. Server ids are 20 raw bytes, not text.
HelperUploadResults full_record() {
  HelperUploadResults r;
  r.timings = {{"total", 1.5}, {"peer_selection", 0.25}};
  r.sharemap = {{0, {Bytes(20, 1)}}, {7, {Bytes(20, 1), Bytes(20, 2)}}};
  r.servermap = {{Bytes(20, 1), {0, 7}}, {Bytes(20, 2), {7}}};
  r.file_size = 1000;
  // A zero that is present, which must not turn into none on the way.
  r.ciphertext_fetched = 0;
  r.uri = to_bytes("URI:CHK:aaaa:bbbb:3:10:1000");
  r.preexisting_shares = 1;
  r.pushed_shares = 9;
  r.uri_extension_hash = Bytes(32, 9);
  r.uri_extension_data =
      ValueMap{{Value("size"), Value(1000)}, {Value("codec_name"), Value(to_bytes("crs"))}};
  r.verifycapstr = to_bytes("URI:CHK-Verifier:cccc:bbbb:3:10:1000");
  return r;
}

TEST(HelperUploadResults, TravelsAsTheRegisteredCopyableAndComesBackUnchanged) {
  // Registered here so that the check below does not lean on another test having run first.
  HelperUploadResults::register_copyable_type();
  EXPECT_TRUE(rpc::is_registered_copyable(upload_results_type_name()));
  Value wire = full_record().to_value();
  auto copyable = rpc::copyable_of(wire);
  ASSERT_TRUE(copyable.has_value());
  EXPECT_EQ(copyable->first, upload_results_type_name());

  HelperUploadResults back = HelperUploadResults::from_value(wire);
  EXPECT_EQ(back.timings, full_record().timings);
  EXPECT_EQ(back.sharemap, full_record().sharemap);
  EXPECT_EQ(back.servermap, full_record().servermap);
  EXPECT_EQ(back.file_size, 1000u);
  EXPECT_EQ(back.uri, full_record().uri);
  EXPECT_EQ(back.pushed_shares, 9u);
  EXPECT_EQ(back.verifycapstr, full_record().verifycapstr);
  // Encoding once more covers the fields not compared above, such as ciphertext_fetched,
  // preexisting_shares and the uri extension.
  EXPECT_EQ(back.to_value(), wire);
}

TEST(HelperUploadResults, ANewRecordHasEmptyMapsAndNoValues) {
  // The default record goes through the wire form too, so none has to survive encoding and
  // decoding, not just construction.
  HelperUploadResults back = HelperUploadResults::from_value(HelperUploadResults().to_value());
  EXPECT_TRUE(back.timings.empty());
  EXPECT_TRUE(back.sharemap.empty());
  EXPECT_TRUE(back.servermap.empty());
  EXPECT_FALSE(back.file_size.has_value());
  EXPECT_FALSE(back.ciphertext_fetched.has_value());
  EXPECT_FALSE(back.uri.has_value());
  EXPECT_FALSE(back.uri_extension_data.has_value());
}

TEST(HelperUploadResults, RecordsThatDoNotFitAreRefusedByField) {
  // Holds the word that the message check searches for; it is planted in the timings case and the
  // uri case.
  const std::string secret_cap = "URI:CHK:secretsecret";
  struct Case {
    const char* field;
    Value value;
  };
  // Each value breaks one rule: share numbers 256 and -1 are out of range, server ids and the uri
  // must be bytes rather than text, a timing must be a number, a size cannot be negative, and uri
  // extension keys must be text rather than bytes.
  const Case cases[] = {
      {"sharemap", Value(ValueMap{{Value(256), Value::set({Value(Bytes(20, 1))})}})},
      {"sharemap", Value(ValueMap{{Value(1), Value::set({Value("text id")})}})},
      {"servermap", Value(ValueMap{{Value(Bytes(20, 1)), Value::set({Value(-1)})}})},
      {"timings", Value(ValueMap{{Value("total"), Value(to_bytes(secret_cap))}})},
      {"file_size", Value(-5)},
      {"uri", Value(secret_cap)},
      {"uri_extension_data", Value(ValueMap{{Value(to_bytes("size")), Value(1)}})},
  };
  for (const Case& c : cases) {
    // A bare map holding one field. from_value takes a state without the copyable wrapper too, and
    // fields left out are no ground for refusal, so the error has to be about this one.
    ValueMap state{{Value(c.field), c.value}};
    try {
      HelperUploadResults::from_value(Value(state));
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << c.field << " accepted " << c.value.repr();
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(HelperUploadResults::from_value(Value("not a record")), std::invalid_argument);
  EXPECT_THROW(HelperUploadResults::from_value(rpc::make_copyable("other.type", Value::map())),
               std::invalid_argument);
}

TEST(HelperUploadResults, AnOlderHelpersPlainStringShareMapIsDroppedNotRefused) {
  // Share 0 names its server by a plain string, share 1 by a proper set. One entry in the older
  // form is enough to drop the whole sharemap and set the flag, while servermap is still read.
  ValueMap state{
      {Value("sharemap"), Value(ValueMap{{Value(0), Value(to_bytes("server-id-text"))},
                                         {Value(1), Value::set({Value(Bytes(20, 1))})}})},
      {Value("servermap"), Value(ValueMap{{Value(Bytes(20, 1)), Value::set({Value(1)})}})},
  };
  HelperUploadResults back = HelperUploadResults::from_value(Value(state));
  EXPECT_TRUE(back.sharemap_in_older_form);
  EXPECT_TRUE(back.sharemap.empty());
  EXPECT_EQ(back.servermap.at(Bytes(20, 1)), std::set<ShareNumber>{1});
  EXPECT_FALSE(HelperUploadResults::from_value(full_record().to_value()).sharemap_in_older_form);
  // A share number out of range is still refused in the older form.
  state = {{Value("sharemap"), Value(ValueMap{{Value(256), Value(to_bytes("id"))}})}};
  EXPECT_THROW(HelperUploadResults::from_value(Value(state)), std::invalid_argument);
}

TEST(UploadResults, NoneFieldsReadAsZeroOrEmptyAndTheCapComesLast) {
  // The getters flatten none to zero or empty, so a caller cannot tell an unset count from a real
  // zero; for the uri, has_uri tells the difference.
  UploadResultsFields fields;
  fields.file_size = 56;
  fields.ciphertext_fetched = std::nullopt;
  UploadResults results(fields);
  EXPECT_EQ(results.get_file_size(), 56u);
  EXPECT_EQ(results.get_ciphertext_fetched(), 0u);
  EXPECT_TRUE(results.get_sharemap().empty());
  EXPECT_TRUE(results.get_uri_extension_data().empty());
  EXPECT_TRUE(results.get_verifycapstr().empty());
  EXPECT_FALSE(results.has_uri());
  results.set_uri(to_bytes("URI:LIT:"));
  EXPECT_EQ(to_text(results.get_uri()), "URI:LIT:");
}

TEST(UploadResults, UriExtensionMappingKeepsIntegersAndBytes) {
  ValueMap m = ueb_value_map({{"size", std::uint64_t{56}}, {"codec_name", to_bytes("crs")}});
  // Keys come out as text values, the form from_value asks for.
  EXPECT_EQ(m.at(Value("size")), Value(56));
  EXPECT_EQ(m.at(Value("codec_name")), Value(to_bytes("crs")));
}

}  // namespace
}  // namespace merva::immutable
