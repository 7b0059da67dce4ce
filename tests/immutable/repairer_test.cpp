// The repairer and the file nodes' check_and_repair over real storage
// servers in this process: deleted shares come back byte for byte, healthy
// files are left alone, the ciphertext is read strictly forward, and a file
// that cannot be read cannot be repaired.
#include "node/immutable/repairer.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "node/core/uri_extension.hpp"
#include "node/crypto/aes.hpp"
#include "node/immutable/filenode.hpp"
#include "node/util/assertutil.hpp"
#include "node/util/hashutil.hpp"
#include "tests/immutable/checker_support.hpp"
#include "tests/immutable/local_grid.hpp"

namespace merva::immutable {
namespace {

using namespace checker_testing;
using testing::LocalGrid;

// Each test starts with a fresh upload of 20000 bytes. Tests then delete or alter share files on
// disk directly, without telling the storage servers.
class RepairerTest : public ::testing::Test {
 protected:
  void SetUp() override { file = upload_file(loop, grid.broker, holder, pattern(20000)); }

  // Runs the loop until d has fired. A failure is thrown again by value(), so tests that expect
  // one run the loop themselves and look at d.failed().
  template <class T>
  T wait(Deferred<T> d) {
    loop.run_until(d);
    return d.value();
  }
  // A new node on each call, built from the present file.readcap, so a test that replaces the caps
  // gets nodes for the new ones.
  std::shared_ptr<ImmutableFileNode> node() {
    return std::make_shared<ImmutableFileNode>(file.readcap, grid.broker, holder);
  }
  const Bytes& si() const { return file.verifycap->storage_index(); }
  // Every stored copy of share `shnum`, as share data.
  std::vector<Bytes> copies_of(ShareNumber shnum) {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < grid.broker->servers.size(); ++i) {
      for (const auto& [n, path] : grid.server(i).storage().get_shares(si())) {
        if (n == shnum) out.push_back(share_data(path));
      }
    }
    return out;
  }
  // Deletes every copy on every server, so that the share is really missing from the grid and not
  // just from one place.
  void remove_share(ShareNumber shnum) {
    for (std::size_t i = 0; i < grid.broker->servers.size(); ++i) {
      for (const auto& [n, path] : grid.server(i).storage().get_shares(si())) {
        if (n == shnum) std::filesystem::remove(path);
      }
    }
  }

  util::EventLoop loop{util::ClockKind::test};
  // Ten servers for ten shares, one each. The counts of 10 for shares, servers and happiness in
  // the tests rest on this.
  LocalGrid grid{10};
  std::shared_ptr<client::SecretHolder> holder = secrets();
  UploadedFile file;
};

// When no repair is needed, the results before and after are one and the same object, which is why
// the pointers are compared.
TEST_F(RepairerTest, AHealthyFileIsNotRepaired) {
  auto crr = wait(node()->check_and_repair(std::make_shared<Monitor>()));
  EXPECT_FALSE(crr->get_repair_attempted());
  EXPECT_FALSE(crr->get_repair_successful());
  EXPECT_TRUE(crr->get_pre_repair_results()->is_healthy());
  EXPECT_EQ(crr->get_pre_repair_results().get(), crr->get_post_repair_results().get());
  EXPECT_EQ(crr->get_storage_index(), si());
}

TEST_F(RepairerTest, DeletedSharesComeBackByteForByte) {
  struct Case {
    bool verify;
    std::vector<ShareNumber> deleted;
  };
  // The first round leaves 7 good shares of 10, the second 9. The second starts from the grid the
  // first one repaired, so it also shows that a repaired file can be repaired again.
  const Case cases[] = {{false, {1, 5, 8}}, {true, {2}}};
  auto n = node();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verify);
    std::map<ShareNumber, Bytes> originals;
    for (ShareNumber shnum : c.deleted) {
      // Must be saved before the deletion; at(0) throws if the share was not there to begin with.
      originals[shnum] = copies_of(shnum).at(0);
      remove_share(shnum);
    }
    auto crr = wait(n->check_and_repair(std::make_shared<Monitor>(), c.verify));
    EXPECT_TRUE(crr->get_repair_attempted());
    EXPECT_TRUE(crr->get_repair_successful());
    auto pre = crr->get_pre_repair_results();
    auto post = crr->get_post_repair_results();
    EXPECT_EQ(pre->get_share_counter_good(), 10u - c.deleted.size());
    EXPECT_EQ(post->get_share_counter_good(), 10u);
    EXPECT_TRUE(post->is_healthy());
    EXPECT_EQ(post->get_summary(), "healthy");
    EXPECT_EQ(post->get_sharemap().size(), 10u);
    EXPECT_EQ(post->get_servers_responding().size(), 10u);
    EXPECT_EQ(post->get_happiness(), 10u);
    // The same ciphertext with the same parameters encodes to the same share, so the bytes can be
    // compared directly. Exactly one copy means the repair placed no duplicate.
    for (const auto& [shnum, data] : originals) {
      auto copies = copies_of(shnum);
      ASSERT_EQ(copies.size(), 1u) << shnum;
      EXPECT_EQ(copies[0], data) << shnum;
    }
    EXPECT_TRUE(wait(n->check(std::make_shared<Monitor>(), true))->is_healthy());
    // Downloads through a fresh node, so nothing that n learned during the repair can help.
    EXPECT_EQ(wait(node()->download_to_data()), file.plaintext);
  }
}

// Starts the repairer directly, without the check that would have found nothing to do. The servers
// then report all ten shares as present.
TEST_F(RepairerTest, RepairingAHealthyFilePushesNothing) {
  CiphertextFileNode cnode(file.verifycap, grid.broker, holder);
  auto repairer =
      std::make_shared<Repairer>(cnode, grid.broker, holder, std::make_shared<Monitor>(), &loop);
  auto ur = wait(repairer->start());
  EXPECT_EQ(ur->get_pushed_shares(), 0u);
  EXPECT_EQ(ur->get_preexisting_shares(), 10u);
  EXPECT_EQ(ur->get_verifycapstr(), file.verifycap->to_string());
}

TEST_F(RepairerTest, CiphertextIsReadForwardToTheEnd) {
  CiphertextFileNode cnode(file.verifycap, grid.broker, holder);
  Repairer repairer(cnode, grid.broker, holder, std::make_shared<Monitor>(), &loop);
  // The repairer is given only the verify cap, so the expected ciphertext is made here from the
  // plaintext and the read key.
  auto encryptor = crypto::aes::create_encryptor(file.readcap->key());
  const Bytes ciphertext = crypto::aes::encrypt_data(encryptor, file.plaintext);
  for (std::uint64_t start : {0, 8000, 16000}) {
    auto chunks = wait(repairer.read_encrypted(8000, true));
    // The offset moves by the length asked for, not by the bytes received: after the third read it
    // is 24000, though the file ends at 20000.
    EXPECT_EQ(repairer.offset(), start + 8000);
    Bytes got;
    for (const auto& c : chunks) append(got, c);
    // The last range is cut at the end of the file: min(24000, 20000) leaves 4000 bytes for the
    // read at 16000.
    const std::uint64_t end = std::min<std::uint64_t>(start + 8000, ciphertext.size());
    EXPECT_EQ(got, Bytes(ciphertext.begin() + static_cast<std::ptrdiff_t>(start),
                         ciphertext.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  // The exception comes out of the call itself, not through a failed Deferred.
  EXPECT_THROW((void)repairer.read_encrypted(0, false), util::PreconditionError);
}

TEST_F(RepairerTest, ARepairThatMakesAnotherFileFailsAndCountsNothing) {
  // Every share's URI extension block gets a crypttext_hash the encoder
  // would not write (same length), and the caps follow it: the file reads,
  // but its re-encoding has the original block, so another verify cap.
  Bytes ueb;
  for (std::size_t i = 0; i < grid.broker->servers.size(); ++i) {
    for (const auto& [n, path] : grid.server(i).storage().get_shares(si())) {
      const Bytes data = share_data(path);
      // The block follows a four-byte length, most significant byte first; at points just past
      // that length. Bytes 00 00 01 90 would give 400.
      const std::uint64_t at = offsets_of(data).uri_extension + 4;
      std::uint64_t length = 0;
      for (std::uint64_t b = at - 4; b < at; ++b) length = (length << 8) | data[b];
      UEBData fields = unpack_extension(BytesView(data).subspan(at, length));
      fields["crypttext_hash"] = Bytes(32, 0xee);
      ueb = pack_extension(fields);
      // The length field is not rewritten, so the new block must fill exactly the room of the old
      // one.
      ASSERT_EQ(ueb.size(), length);
      write_share_data(path, at, ueb);
    }
  }
  // The key is unchanged, so the shares are still found under the same storage index; only the
  // hash of the block differs.
  file.readcap = std::make_shared<CHKFileURI>(file.readcap->key(), util::uri_extension_hash(ueb),
                                              3, 10, file.plaintext.size());
  file.verifycap = file.readcap->verify_cap();
  // Shows that the altered file can be read, so the failure below belongs to the repair and not to
  // the download.
  ASSERT_EQ(wait(node()->download_to_data()), file.plaintext);

  // Without a missing share the check would find the file healthy and no repair would start.
  remove_share(4);
  auto d = node()->check_and_repair(std::make_shared<Monitor>());
  loop.run_until(d);
  ASSERT_TRUE(d.failed());
  try {
    std::rethrow_exception(d.failure());
  } catch (const RepairFailedError& e) {
    EXPECT_NE(std::string(e.what()).find(", not the file's own " + to_text(file.verifycap->to_string())),
              std::string::npos)
        << e.what();
  }
  // A verifying check from a fresh node: share 4 must not count as good again after the failed
  // repair.
  auto post = wait(node()->check(std::make_shared<Monitor>(), true));
  EXPECT_EQ(post->get_share_counter_good(), 9u);
  EXPECT_FALSE(post->is_healthy());
}

// Leaves shares 0 and 1, one fewer than the three needed to read the file.
TEST_F(RepairerTest, AFileThatCannotBeReadCannotBeRepaired) {
  for (ShareNumber shnum = 2; shnum < 10; ++shnum) remove_share(shnum);
  auto d = node()->check_and_repair(std::make_shared<Monitor>());
  loop.run_until(d);
  ASSERT_TRUE(d.failed());
  (void)d.failure();
  // The failed repair must not leave new shares behind either.
  for (ShareNumber shnum = 2; shnum < 10; ++shnum) EXPECT_TRUE(copies_of(shnum).empty());
}

}  // namespace
}  // namespace merva::immutable
