// The admin commands: key pairs, the crawler-state migration and adding
// grid-manager certificates.
#include "node/cli/admin.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "node/util/fileutil.hpp"
#include "tests/cli/run_cli.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::tests {
namespace {

namespace fs = std::filesystem;

// The "certificate" member is itself JSON text inside a string, hence the escaped quotes. The raw
// literal passes those backslashes through unchanged.
const std::string CERT =
    R"({"certificate": "{\"expires\": 1, \"public_key\": \"pub-v0-x\", \"version\": 1}", "signature": "aaaa"})";

class AdminTest : public ::testing::Test {
 protected:
  // The default node directory is kept outside the fixture, so it is cleared first to keep tests
  // in one process independent. A real node is then created, because the certificate tests need
  // its merva.cfg. ASSERT macros cannot be used in a constructor, so a failed create-node is
  // reported but does not stop the test.
  AdminTest() {
    cli::set_default_nodedir(std::nullopt);
    EXPECT_EQ(run_cli({"create-node", "--hostname=127.0.0.1", node()}).status, 0);
    std::ofstream(dir_ / "cert.json") << CERT;
  }
  std::string node() const { return dir_ / "node"; }
  // With "-" as the file the command reads standard input, so the certificate text is supplied
  // there; otherwise the input is empty.
  CliResult add_cert(const std::string& name, const std::string& file) {
    return run_cli({"-d", node(), "admin", "add-grid-manager-cert", "--name", name, "-f", file},
                   file == "-" ? CERT : "");
  }
  TempDir dir_;
};

TEST_F(AdminTest, DerivePubkeyRepeatsGenerateKeypair) {
  auto generated = run_cli({"admin", "generate-keypair"});
  ASSERT_EQ(generated.status, 0);
  auto first_line = generated.out.substr(0, generated.out.find('\n'));
  ASSERT_TRUE(first_line.starts_with("private: priv-v0-")) << generated.out;
  // "private: " is nine characters long, so substr(9) leaves the key alone. The assertion above
  // makes sure that the prefix is there before it is cut.
  auto derived = run_cli({"admin", "derive-pubkey", first_line.substr(9)});
  EXPECT_EQ(derived.status, 0);
  // Both commands print the private and the public line, so equal output means the same public key
  // was derived.
  EXPECT_EQ(derived.out, generated.out);
  EXPECT_NE(generated.out.find("\npublic: pub-v0-"), std::string::npos);
}

TEST_F(AdminTest, DerivePubkeyOfGarbageFails) {
  // The prefix is the right one, so it is the rest of the key that has to be refused.
  auto r = run_cli({"admin", "derive-pubkey", "priv-v0-nonsense"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err, "");
}

TEST_F(AdminTest, MigrateCrawlerWithoutFilesFindsNone) {
  auto r = run_cli({"admin", "migrate-crawler", "--basedir", node()});
  EXPECT_EQ(r.status, 0);
  std::string storage = node() + "/storage/";
  // Missing state files are no failure. Each is named on its own line, and the order of the three
  // lines is part of the comparison.
  EXPECT_EQ(r.out, "Not found: '" + storage + "lease_checker.state'\nNot found: '" + storage +
                       "bucket_counter.state'\nNot found: '" + storage +
                       "lease_checker.history'\n");
}

TEST_F(AdminTest, MigrateCrawlerReportsConvertedFiles) {
  fs::create_directories(node() + "/storage");
  // Only the .json file exists, without the older .state file beside it, and that is enough for it
  // to count as converted.
  std::ofstream(node() + "/storage/bucket_counter.state.json") << "{}";
  auto r = run_cli({"admin", "migrate-crawler", node()});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Already converted: '" + node() + "/storage/bucket_counter.state.json'\n"),
            std::string::npos)
      << r.out;
}

TEST_F(AdminTest, AddGridManagerCertWritesFileThenConfig) {
  auto r = add_cert("first", dir_ / "cert.json");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "There are now 1 certificates\n");
  std::string written = to_text(util::read(node() + "/first.cert"));
  // CERT is a single line, so the line breaks and the four-space indent show that the command
  // writes the JSON out anew instead of copying its input.
  EXPECT_TRUE(written.starts_with("{\n    \"certificate\": ")) << written;
  EXPECT_TRUE(written.ends_with("\n}\n")) << written;
  std::string cfg = to_text(util::read(node() + "/merva.cfg"));
  // Storing the file is not enough: the configuration needs both the switch and an entry that maps
  // the name to the certificate file.
  EXPECT_NE(cfg.find("grid_management = True"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("first = first.cert"), std::string::npos) << cfg;

  // The same certificate is accepted again under another name, so what must be unique is the name,
  // not the content.
  r = add_cert("second", "-");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "reading certificate from stdin\nThere are now 2 certificates\n");
}

TEST_F(AdminTest, AddGridManagerCertRefusesASecondUnderOneName) {
  ASSERT_EQ(add_cert("grid", dir_ / "cert.json").status, 0);
  // The whole configuration is kept for comparison, since a refused certificate must not leave
  // even a partial edit behind.
  std::string before = to_text(util::read(node() + "/merva.cfg"));
  auto r = add_cert("grid", dir_ / "cert.json");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Already have certificate for 'grid' (at " + node() + "/grid.cert)\n");
  EXPECT_EQ(to_text(util::read(node() + "/merva.cfg")), before);
}

TEST_F(AdminTest, AddGridManagerCertRefusesBadInput) {
  // Both expected members are present; the additional one alone makes this certificate
  // unacceptable.
  std::ofstream(dir_ / "three.json") << R"({"certificate": "x", "signature": "y", "extra": 1})";
  // The name becomes a file name and a configuration key. "../escape" would lead out of the node
  // directory, "a=b" would give the ambiguous line "a=b = a=b.cert", and an empty name would leave
  // no key at all.
  struct Case {
    std::string name, file, message;
  } cases[] = {
      {"ok", dir_ / "three.json", "Error parsing certificate: "},
      {"../escape", dir_ / "cert.json", "--name must be letters, digits"},
      {"a=b", dir_ / "cert.json", "--name must be letters, digits"},
      {"", dir_ / "cert.json", "--name must be letters, digits"},
  };
  for (const auto& c : cases) {
    auto r = add_cert(c.name, c.file);
    EXPECT_EQ(r.status, 1) << c.name;
    // These messages are looked for in standard output, at the start of a line, unlike the
    // duplicate-name error above, which goes to standard error.
    EXPECT_NE(r.out.find("\nmerva:  " + c.message), std::string::npos) << c.name << "\n" << r.out;
  }
  // "grid_management" does not contain "grid_manager", so that setting cannot trigger this check
  // by accident.
  EXPECT_EQ(to_text(util::read(node() + "/merva.cfg")).find("grid_manager"), std::string::npos);
}

TEST_F(AdminTest, ABrokenConfigurationIsSaidInWords) {
  std::ofstream(node() + "/merva.cfg") << "[node\n";
  // Both commands run before the loop body starts, as the list is built first. They read the same
  // broken file, whose section header is never closed, and must report it in the same words.
  for (auto r : {add_cert("grid", dir_ / "cert.json"), run_cli({"-d", node(), "invite", "bob"})}) {
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Configuration error: " + node() + "/merva.cfg, line 1: "))
        << r.err;
  }
}

}  // namespace
}  // namespace merva::tests
