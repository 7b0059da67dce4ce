// Tests of the secret holder: the private files it makes and reads back, the
// secrets it derives, and damaged files.
#include "node/client/secret_holder.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "node/util/base32.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/hashutil.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::client {
namespace {

using tests::TempDir;

// The fixture roots a client config in a temporary directory, so the first SecretHolder built
// there finds no secrets and leaves new ones in files under private/. The tests decode those files
// themselves and compare the result with what the holder returns, build a second holder on the
// same directory to see the secrets read back, or damage a file between two builds.
class SecretHolderTest : public ::testing::Test {
 protected:
  NodeConfig config() { return config_from_string(dir.path(), "client.port", ""); }
  std::string private_file(const std::string& name) {
    return to_text(util::read(dir / ("private/" + name)));
  }
  TempDir dir;
};

TEST_F(SecretHolderTest, FirstUseWritesBothSecretsAndLaterUsesReadThemBack) {
  auto first = SecretHolder::from_config(config());
  for (const char* name : {"secret", "convergence"}) {
    std::string text = private_file(name);
    // 32 bytes are 256 bits, which take 52 base32 characters at 5 bits each (51.2 rounded up); the
    // newline makes 53. A wrong size ends the test here, before back() could meet an empty string.
    ASSERT_EQ(text.size(), 53u) << name;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(util::a2b(as_bytes_view(text.substr(0, 52))).size(), 32u);
  }
  // The file holds one lease secret, and the renewal and cancel secrets are two different hashes
  // of it. The convergence secret is returned as stored.
  Bytes lease = util::a2b(as_bytes_view(private_file("secret").substr(0, 52)));
  EXPECT_EQ(first->get_renewal_secret(), util::my_renewal_secret_hash(lease));
  EXPECT_EQ(first->get_cancel_secret(), util::my_cancel_secret_hash(lease));
  EXPECT_EQ(first->get_convergence_secret(),
            util::a2b(as_bytes_view(private_file("convergence").substr(0, 52))));
  EXPECT_NE(first->get_renewal_secret(), first->get_cancel_secret());

  auto second = SecretHolder::from_config(config());
  EXPECT_EQ(second->get_renewal_secret(), first->get_renewal_secret());
  EXPECT_EQ(second->get_convergence_secret(), first->get_convergence_secret());
}

TEST_F(SecretHolderTest, EachNodeGetsSecretsOfItsOwn) {
  EXPECT_NE(make_secret(), make_secret());
  TempDir other;
  auto a = SecretHolder::from_config(config());
  auto b = SecretHolder::from_config(config_from_string(other.path(), "client.port", ""));
  EXPECT_NE(a->get_renewal_secret(), b->get_renewal_secret());
  EXPECT_NE(a->get_convergence_secret(), b->get_convergence_secret());
}

TEST_F(SecretHolderTest, DamagedFileIsRefusedWithoutShowingItsContent) {
  SecretHolder::from_config(config());
  const std::string damaged = "short-secret-text";
  // The first holder made private/, which the stream could not do. The stream is a temporary, so
  // the text is flushed and closed before the next holder reads it.
  std::ofstream(dir / "private/convergence", std::ios::binary) << damaged;
  try {
    SecretHolder::from_config(config());
    FAIL() << "a damaged secret file was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("private/convergence"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find(damaged), std::string::npos) << e.what();
  }
}

TEST(SecretHolder, SecretsMustBe32Bytes) {
  EXPECT_THROW(SecretHolder(Bytes(31), Bytes(32)), std::invalid_argument);
  EXPECT_THROW(SecretHolder(Bytes(32), Bytes(33)), std::invalid_argument);
  SecretHolder holder(Bytes(32, 7), Bytes(32, 9));
  EXPECT_EQ(holder.get_renewal_secret(), util::my_renewal_secret_hash(Bytes(32, 7)));
  EXPECT_EQ(holder.get_convergence_secret(), Bytes(32, 9));
}

}  // namespace
}  // namespace merva::client
