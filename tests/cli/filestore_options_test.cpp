// Parsing the file-store commands' options: the gateway URL, the alias map,
// positional arguments and the checks that are usage errors.
#include "node/cli/filestore_options.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "node/cli/runner.hpp"
#include "tests/cli/run_cli.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::tests {
namespace {

// Used as plain text by --dir-cap and add-alias; the tests here look at parsed options and need no
// directory behind it.
const std::string DIRCAP =
    "URI:DIR2:ovjy4yhylqlfoqg2vcze36dhde:4d4voqcabvgs6d4a3ci6pgffvtijjlygeffqu7ni5rsefazaqsyq";

// Each test gets a fresh node directory with just enough in it for parsing. Accepted arguments go
// through parse<T>(), which exposes the typed options; refused ones go through run_cli(), since
// there the status and the printed text matter.
class FileStoreOptionsTest : public ::testing::Test {
 protected:
  FileStoreOptionsTest() {
    std::filesystem::create_directories(dir_ / "private");
    // The line break in the file is deliberate: the URL expected from it below has none.
    std::ofstream(dir_ / "node.url") << "http://127.0.0.1:3456/\n";
  }
  // Parses `merva -d DIR ARGS...`; the command's options.
  template <class T>
  T& parse(std::vector<std::string> args) {
    args.insert(args.begin(), {"-d", dir_.path()});
    // Replaces the options of the call before, so a reference returned earlier is dangling from
    // here on. Tests finish with one result before they parse again.
    options_ = std::make_unique<cli::Options>();
    options_->parse_options(args);
    // A cast to a reference throws std::bad_cast if the command has another options type, which
    // fails the test.
    return dynamic_cast<T&>(*options_->sub_options());
  }
  TempDir dir_;
  std::unique_ptr<cli::Options> options_;
};

TEST_F(FileStoreOptionsTest, FindsTheNodeUrl) {
  // In order: the URL from node.url, a missing final slash added, a port kept as written (0123),
  // and a final slash that is not doubled.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"ls"}, "http://127.0.0.1:3456/"},
      {{"ls", "--node-url", "http://127.0.0.1:3456"}, "http://127.0.0.1:3456/"},
      {{"ls", "-u", "https://host:0123"}, "https://host:0123/"},
      {{"mkdir", "--node-url=http://gw/"}, "http://gw/"},
  };
  for (const auto& [args, url] : cases) {
    // Parsed as the common base type, because the cases mix ls and mkdir.
    EXPECT_EQ(parse<cli::FileStoreOptions>(args).node_url, url) << args.back();
  }
  auto& ls = parse<cli::ListOptions>({"ls"});
  EXPECT_EQ(ls.node_directory, dir_.path());
  EXPECT_FALSE(ls.quiet);
  // -q stands before the command, yet it shows in the options of the command.
  EXPECT_TRUE(parse<cli::ListOptions>({"-q", "ls"}).quiet);
}

TEST_F(FileStoreOptionsTest, DirCapIsTheDefaultAliasForThisRun) {
  auto& ls = parse<cli::ListOptions>({"ls", "--dir-cap", DIRCAP});
  EXPECT_EQ(ls.aliases.at("merva"), DIRCAP);
  // A second parse on the same node directory does not see the alias, so --dir-cap was not saved.
  EXPECT_FALSE(parse<cli::ListOptions>({"ls"}).aliases.contains("merva"));
}

TEST_F(FileStoreOptionsTest, PositionalArguments) {
  auto& get = parse<cli::GetOptions>({"get", "merva:f", "-"});
  EXPECT_EQ(get.from_file, "merva:f");
  // "-" as the target means standard output and is held as no file at all, like "-" as the source
  // of put below.
  EXPECT_FALSE(get.to_file);
  // A relative local path is made absolute against the current directory.
  EXPECT_EQ(*parse<cli::GetOptions>({"get", "f", "out"}).to_file,
            std::filesystem::current_path() / "out");
  auto& put = parse<cli::PutOptions>({"put", "-", "merva:FOO"});
  EXPECT_FALSE(put.from_file);
  EXPECT_EQ(*put.to_file, "merva:FOO");
  EXPECT_FALSE(parse<cli::PutOptions>({"put"}).to_file);
  auto& cp = parse<cli::CpOptions>({"cp", "a", "b", "merva:d"});
  // The last argument is the destination; whatever comes before it is a source.
  EXPECT_EQ(cp.sources, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cp.destination, "merva:d");
  // Exactly one trailing colon is dropped: "work:" gives "work", and "work::" on the next line
  // gives "work:".
  EXPECT_EQ(parse<cli::CreateAliasOptions>({"create-alias", "work:"}).alias, "work");
  EXPECT_EQ(parse<cli::AddAliasOptions>({"add-alias", "work::", DIRCAP}).alias, "work:");
  EXPECT_EQ(parse<cli::MakeDirectoryOptions>({"mkdir"}).where, "");
}

// args[0] must be the command name, since the expected usage line is built from it.
struct UsageCase {
  std::vector<std::string> args;
  std::string message;
};

TEST_F(FileStoreOptionsTest, UsageErrors) {
  // -file is read as a cluster of short options and fails at -f. After "--" it counts as a path,
  // but a path may not start with a dash either. For chk, mkdir shows that a format can be invalid
  // for a directory.
  const UsageCase cases[] = {
      {{"ls", "--node-url", "ftp://host/"},
       "--node-url is required to be a string and look like \"http://HOSTNAMEORADDR:PORT\", "
       "not: 'ftp://host/'"},
      {{"mkdir", "--format", "chk"}, "chk is an invalid format"},
      {{"put", "--format", "xyz"}, "xyz is an invalid format"},
      {{"cp", "only"}, "cp requires at least two arguments"},
      {{"get", "-x"}, "option -x not recognized"},
      {{"put", "-file", "merva:x"}, "option -f not recognized"},
      {{"put", "--", "-file", "merva:x"},
       "Path argument '-file' cannot start with '-'.\nUse './-file' if you intended to refer to a "
       "file."},
      {{"unlink"}, "Wrong number of arguments."},
      {{"mv", "a"}, "Wrong number of arguments."},
      {{"ls", "a", "b"}, "Wrong number of arguments."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-d", dir_.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_cli(args);
    EXPECT_EQ(r.status, 1) << c.message;
    // A usage error prints to standard output: first the usage of that very command, at the end
    // the message. Standard error stays empty.
    EXPECT_TRUE(r.out.starts_with("Usage: merva [global-options] " + c.args[0] + " ")) << r.out;
    EXPECT_TRUE(r.out.ends_with("\nmerva:  " + c.message + "\n\n")) << r.out;
    EXPECT_EQ(r.err, "");
  }
  // The counterpart to the invalid formats above: parsing throws on a usage error, so no exception
  // means mdmf is accepted.
  EXPECT_NO_THROW(parse<cli::PutOptions>({"put", "--format", "mdmf"}));
}

TEST_F(FileStoreOptionsTest, AMissingNodeUrlFileIsAnUnexpectedError) {
  std::filesystem::remove(dir_ / "node.url");
  auto r = run_cli({"-d", dir_.path(), "ls"});
  EXPECT_EQ(r.status, 1);
  // Unlike a usage error this one is reported on standard error, and it must name the file.
  EXPECT_NE(r.err.find("node.url"), std::string::npos) << r.err;
}

TEST_F(FileStoreOptionsTest, TheHelpListsTheCommandsInOrder) {
  auto r = run_cli({"--help"});
  std::size_t at = 0;
  for (const char* name : {"run", "mkdir", "add-alias", "create-alias", "list-aliases", "ls", "get",
                           "put", "cp", "unlink", "mv", "ln", "webopen"}) {
    // Each search starts where the last match began, so a command listed too early is not found.
    // The blanks around the name keep a short one such as "ls" from matching inside a word.
    auto found = r.out.find("    " + std::string(name) + " ", at);
    ASSERT_NE(found, std::string::npos) << name << "\n" << r.out;
    at = found;
  }
}

}  // namespace
}  // namespace merva::tests
