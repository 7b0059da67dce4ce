// The mutable checker and repairer on ten real storage node processes (RPC
// and HTTPS mixed): a whole file is healthy; a missing share makes it
// unhealthy and check-and-repair publishes it again at the next sequence
// number, healthy by a fresh check; a corrupt share found by verify is
// repaired too; a read-only node neither repairs nor may be repaired; a
// repair that cannot heal the file is reported unsuccessful with the
// reason; a repair that would hide a newer or a competing version needs
// force.
#include <gtest/gtest.h>

#include <filesystem>

#include "node/mutable/checker.hpp"
#include "node/mutable/repairer.hpp"
#include "tests/mutable/grid_fixture.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::mutable_ {
namespace {

using namespace testing;

class CheckerGridTest : public ::testing::Test {
 protected:
  std::shared_ptr<const ICheckResults> check(const std::shared_ptr<MutableFileNode>& node,
                                             bool verify = false) {
    return g.wait(node->check(std::make_shared<Monitor>(), verify));
  }
  std::shared_ptr<const ICheckAndRepairResults> check_and_repair(
      const std::shared_ptr<MutableFileNode>& node, bool verify = false) {
    return g.wait(node->check_and_repair(std::make_shared<Monitor>(), verify));
  }
  void remove_share(const std::shared_ptr<MutableFileNode>& node, std::uint32_t shnum) {
    auto map = g.update(node, MODE_CHECK);
    ASSERT_TRUE(
        std::filesystem::remove(g.share_file(*node, MutableGrid::holder_of(*map, shnum), shnum)));
  }
  void overwrite(const std::shared_ptr<MutableFileNode>& node, const Bytes& contents) {
    g.wait(node->overwrite(std::make_shared<MutableData>(contents)));
  }
  // From a file at seqnum 1: `one` on shares 0 to 4 and `other` on shares 5
  // to 9, both at seqnum 2 and recoverable.
  void two_versions_at_one_seqnum(const std::shared_ptr<MutableFileNode>& writer, const Bytes& one,
                                  const Bytes& other) {
    const auto old = g.snapshot(writer);
    overwrite(writer, one);
    const auto ones = g.snapshot(writer);
    MutableGrid::restore(old);
    overwrite(g.node_for(writer->get_cap()), other);  // also seqnum 2
    MutableGrid::restore(ones, 0, 5);
  }

  tests::TempDir dir;
  util::EventLoop loop;
  MutableGrid g{loop, dir.path()};
};

TEST_F(CheckerGridTest, AWholeFileIsHealthyAndNeedsNoRepair) {
  auto writer = g.create(file_contents(5000), MDMF_VERSION);
  auto checked = check(writer);
  EXPECT_EQ(checked->get_summary(), "Healthy");
  EXPECT_TRUE(checked->is_healthy());
  EXPECT_EQ(checked->get_share_counter_good(), 10u);
  EXPECT_EQ(checked->get_encoding_needed(), 3u);
  EXPECT_EQ(checked->get_encoding_expected(), 10u);
  EXPECT_EQ(checked->get_host_counter_good_shares(), 10u);
  EXPECT_EQ(checked->get_share_counter_wrong(), 0u);
  EXPECT_EQ(checked->get_happiness(), 10u);
  auto repaired = check_and_repair(writer);
  EXPECT_FALSE(repaired->get_repair_attempted());
  EXPECT_EQ(repaired->get_post_repair_results(), repaired->get_pre_repair_results());
}

TEST_F(CheckerGridTest, AMissingShareIsRepairedAtTheNextSequenceNumber) {
  const Bytes contents = file_contents(140000, 2);
  auto writer = g.create(contents, MDMF_VERSION);
  remove_share(writer, 4);
  auto checked = check(writer);
  EXPECT_FALSE(checked->is_healthy());
  EXPECT_TRUE(checked->is_recoverable());
  EXPECT_EQ(checked->get_summary(), "Unhealthy: 9 shares (enc 3-of-10)");
  const auto& report = checked->get_report();
  EXPECT_NE(std::find(report.begin(), report.end(),
                      "Unhealthy: best version has only 9 shares (encoding is 3-of-10)"),
            report.end());

  auto repaired = check_and_repair(writer);
  EXPECT_TRUE(repaired->get_repair_attempted());
  EXPECT_TRUE(repaired->get_repair_successful());
  EXPECT_FALSE(repaired->get_pre_repair_results()->is_healthy());
  EXPECT_TRUE(repaired->get_post_repair_results()->is_healthy());
  auto map = g.update(g.node_for(writer->get_readcap()), MODE_CHECK);
  EXPECT_EQ(map->highest_seqnum(), 2u);
  EXPECT_EQ(map->shares_available().at(*map->best_recoverable_version()).shares, 10u);
  EXPECT_EQ(g.wait(writer->download_best_version()), contents);
}

TEST_F(CheckerGridTest, ACorruptShareFoundByVerifyIsRepaired) {
  auto writer = g.create(file_contents(3000, 4), MDMF_VERSION);
  auto map = g.update(writer, MODE_CHECK);
  const VersionInfo v = *map->best_recoverable_version();
  const ServerPtr server = MutableGrid::holder_of(*map, 7);
  g.damage(*writer, server, 7, v.offsets.at("share_data") + 16 + 3);
  auto verified = check(writer, true);
  EXPECT_FALSE(verified->is_healthy());
  ASSERT_EQ(verified->get_corrupt_shares().size(), 1u);
  EXPECT_EQ(verified->get_corrupt_shares()[0].shnum, 7u);
  EXPECT_NE(verified->get_summary().find("Corrupt Shares: " + server->get_name() + "-sh7"),
            std::string::npos)
      << verified->get_summary();

  auto repaired = check_and_repair(writer, true);
  EXPECT_TRUE(repaired->get_repair_successful());
  auto post = repaired->get_post_repair_results();
  EXPECT_TRUE(post->is_healthy());
  EXPECT_TRUE(post->get_corrupt_shares().empty());
}

TEST_F(CheckerGridTest, AReadOnlyNodeDoesNotRepair) {
  auto writer = g.create(file_contents(100), SDMF_VERSION);
  remove_share(writer, 0);
  auto reader = g.node_for(writer->get_readcap());
  auto repaired = check_and_repair(reader);
  EXPECT_FALSE(repaired->get_repair_attempted());
  EXPECT_EQ(repaired->get_post_repair_results(), repaired->get_pre_repair_results());
  EXPECT_THROW(g.wait(reader->repair(repaired->get_pre_repair_results())),
               RepairRequiresWritecapError);
}

// A repair that cannot make the file healthy says so: with too few shares
// left nothing is published and the record after it shows why; a repair
// refused for want of force fails the check-and-repair with the reason.
TEST_F(CheckerGridTest, ARepairThatCannotHealTheFileIsReportedUnsuccessful) {
  auto lost = g.create(file_contents(3000, 6), SDMF_VERSION);
  for (std::uint32_t shnum = 2; shnum < 10; ++shnum) remove_share(lost, shnum);
  auto repaired = check_and_repair(lost);
  EXPECT_TRUE(repaired->get_repair_attempted());
  EXPECT_FALSE(repaired->get_repair_successful());
  auto post = repaired->get_post_repair_results();
  EXPECT_FALSE(post->is_recoverable());
  EXPECT_NE(post->get_summary().find("no versions are recoverable"), std::string::npos)
      << post->get_summary();
  EXPECT_EQ(g.update(lost, MODE_CHECK)->highest_seqnum(), 1u);

  auto contested = g.create(file_contents(3000, 7), SDMF_VERSION);
  two_versions_at_one_seqnum(contested, file_contents(3000, 8), file_contents(3000, 9));
  try {
    check_and_repair(contested);
    ADD_FAILURE() << "a contested file repaired without force";
  } catch (const MustForceRepairError& e) {
    EXPECT_NE(std::string(e.what()).find("identical seqnums"), std::string::npos) << e.what();
  }
  EXPECT_EQ(g.update(contested, MODE_CHECK)->highest_seqnum(), 2u);
}

// A repair that would hide a newer or a competing version needs force: it
// fails with the reason, writes nothing, and with force publishes the best
// recoverable version above every sequence number seen.
TEST_F(CheckerGridTest, RepairsThatWouldLoseAVersionNeedForce) {
  struct Case {
    const char* name;
    // Builds the grid's state from a file at seqnum 1; returns what a
    // forced repair must leave readable (empty: the best version's contents).
    std::function<Bytes(const std::shared_ptr<MutableFileNode>&)> arrange;
    std::string reason;
  };
  const Bytes first = file_contents(5000, 1), second = file_contents(5000, 2),
              rival = file_contents(5000, 3);
  const std::vector<Case> cases{
      {"unrecoverable newer version",
       [&](const std::shared_ptr<MutableFileNode>& writer) {
         const auto old = g.snapshot(writer);
         overwrite(writer, second);
         MutableGrid::restore(old, 2, 10);  // seqnum 2 keeps two shares: fewer than k
         return first;
       },
       "There were unrecoverable newer versions, so force=True must be passed to the repair() "
       "operation"},
      {"two recoverable versions at one seqnum",
       [&](const std::shared_ptr<MutableFileNode>& writer) {
         two_versions_at_one_seqnum(writer, second, rival);
         return Bytes{};
       },
       "There were multiple recoverable versions with identical seqnums, so force=True must be "
       "passed to the repair() operation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      auto writer = g.create(first, SDMF_VERSION);
      Bytes expected = c.arrange(writer);
      auto before = g.update(writer, MODE_CHECK);
      const auto highest = before->highest_seqnum();
      if (expected.empty()) {
        expected = g.wait(writer->download_version(before, *before->best_recoverable_version()));
      }

      try {
        g.wait(writer->repair(check(writer)));
        ADD_FAILURE() << "repair without force succeeded";
      } catch (const MustForceRepairError& e) {
        EXPECT_EQ(std::string(e.what()), c.reason);
      }
      EXPECT_EQ(g.update(writer, MODE_CHECK)->highest_seqnum(), highest);

      auto repaired = g.wait(writer->repair(check(writer), true));
      EXPECT_TRUE(repaired->get_successful());
      auto after = g.update(g.node_for(writer->get_readcap()), MODE_CHECK);
      EXPECT_EQ(after->highest_seqnum(), highest + 1);
      EXPECT_FALSE(after->needs_merge());
      EXPECT_TRUE(after->unrecoverable_newer_versions().empty());
      EXPECT_EQ(g.wait(writer->download_best_version()), expected);
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();  // the case that threw, not just the test
    }
  }
}

}  // namespace
}  // namespace merva::mutable_
