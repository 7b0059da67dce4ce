// The node maker over a grid of real storage node processes: which node each
// kind of cap gives, the cache that hands out one node per mutable cap while
// it is held (new files and directories included), the access blacklist that
// wraps listed nodes, and the creation of mutable files and of mutable,
// immutable and literal directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "node/core/unknown.hpp"
#include "node/dirnode/nodemaker.hpp"
#include "node/immutable/filenode.hpp"
#include "node/immutable/literal.hpp"
#include "node/mutable/filenode.hpp"
#include "node/mutable/uploadable.hpp"
#include "node/util/base32.hpp"
#include "tests/dirnode/dir_grid.hpp"

namespace merva::dirnode {
namespace {

using namespace testing;

// The parentheses choose the count-and-value constructor, so filled(16, 1) is sixteen bytes of 1;
// braces could be taken as a list of two bytes.
Bytes filled(std::size_t n, std::uint8_t byte) { return Bytes(n, byte); }

// Caps of every kind, made from keys alone (nothing of them is on the grid).
struct Caps {
  // Each key in this struct has its own fill byte, so no two of the file caps share key material.
  std::shared_ptr<const WriteableSSKFileURI> ssk =
      std::make_shared<WriteableSSKFileURI>(filled(16, 1), filled(32, 2));
  std::shared_ptr<const WriteableMDMFFileURI> mdmf =
      std::make_shared<WriteableMDMFFileURI>(filled(16, 3), filled(32, 4));
  std::shared_ptr<const CHKFileURI> chk =
      std::make_shared<CHKFileURI>(filled(16, 5), filled(32, 6), 2, 5, 1000);
  std::shared_ptr<const LiteralFileURI> lit = std::make_shared<LiteralFileURI>(to_bytes("tiny"));
  // Built from ssk, so it must stay declared below it: default member initializers run in
  // declaration order, and an earlier dir would read an unset pointer. The shared keys also let a
  // test compare the directory's inner file node with the node of the plain file cap.
  std::shared_ptr<const DirectoryURI> dir = std::make_shared<DirectoryURI>(ssk);
};

// Gives each test a new maker, so none depends on nodes that another test's maker handed out.
class NodeMakerTest : public DirGridTest {
 protected:
  void SetUp() override {
    // The blacklist test ends with a malformed file at this path, and such a file makes
    // create_from_cap throw. The removal must come before a test asks for nodes; it is no error
    // when there is no file.
    std::filesystem::remove(g().blacklist_path());
    maker = g().make_nodemaker(true);
  }
  std::shared_ptr<NodeMaker> maker;
  Caps caps;
};

// Table-driven: each row is passed to create_from_cap, the switch checks the node's type, and a
// common check after it compares the node's cap with the one given.
TEST_F(NodeMakerTest, EachKindOfCapGivesItsNode) {
  enum Kind {
    unknown_without_caps,
    unknown,
    literal,
    immutable,
    verifier,
    mutable_file,
    directory
  };
  struct Case {
    std::optional<Bytes> writecap;
    std::optional<Bytes> readcap;
    Kind kind;
  };
  const Bytes ssk = caps.ssk->to_string();
  // Verify caps differ by family: the one for an immutable file gives a checkable node, while
  // those for a mutable file or a directory give unknown nodes.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, unknown_without_caps},
      {Bytes{}, Bytes{}, unknown_without_caps},
      {std::nullopt, caps.lit->to_string(), literal},
      {std::nullopt, caps.chk->to_string(), immutable},
      {std::nullopt, caps.chk->get_verify_cap()->to_string(), verifier},
      {ssk, std::nullopt, mutable_file},
      // An empty write cap counts as none: the read cap is used.
      {Bytes{}, caps.ssk->get_readonly()->to_string(), mutable_file},
      {caps.mdmf->to_string(), std::nullopt, mutable_file},
      {std::nullopt, caps.ssk->get_verify_cap()->to_string(), unknown},
      {caps.dir->to_string(), std::nullopt, directory},
      {std::nullopt, caps.dir->get_readonly()->to_string(), directory},
      {std::nullopt, caps.dir->get_verify_cap()->to_string(), unknown},
      {std::nullopt, b("URI:NEW-KIND:abc"), unknown},
  };
  for (const Case& c : cases) {
    // value_or looks at presence, not emptiness, so the row with an empty write cap and a real
    // read cap is traced with an empty label.
    SCOPED_TRACE(to_text(c.writecap.value_or(c.readcap.value_or(b("(none)")))));
    NodePtr node = maker->create_from_cap(c.writecap, c.readcap);
    switch (c.kind) {
      case unknown_without_caps:
        ASSERT_TRUE(std::dynamic_pointer_cast<UnknownNode>(node));
        EXPECT_EQ(node->get_uri(), std::nullopt);
        break;
      case unknown:
        // Kept as given, marked as a read cap.
        ASSERT_TRUE(std::dynamic_pointer_cast<UnknownNode>(node));
        // Every row of this kind supplies a read cap, so the dereference is valid; a new row
        // without one would break it. For example, URI:NEW-KIND:abc comes back as
        // ro.URI:NEW-KIND:abc.
        EXPECT_EQ(node->get_uri(), concat({b("ro."), *c.readcap}));
        break;
      case literal:
        EXPECT_TRUE(std::dynamic_pointer_cast<immutable::LiteralFileNode>(node));
        break;
      case immutable:
        EXPECT_TRUE(std::dynamic_pointer_cast<immutable::ImmutableFileNode>(node));
        break;
      case verifier:
        // Checkable, not readable.
        EXPECT_FALSE(node->is_unknown());
        EXPECT_FALSE(std::dynamic_pointer_cast<IFileNode>(node));
        EXPECT_TRUE(std::dynamic_pointer_cast<ICheckable>(node));
        EXPECT_EQ(node->get_uri(), c.readcap);
        break;
      case mutable_file:
        EXPECT_TRUE(std::dynamic_pointer_cast<mutable_::MutableFileNode>(node));
        break;
      case directory:
        EXPECT_TRUE(std::dynamic_pointer_cast<DirectoryNode>(node));
        break;
    }
    // Known kinds return the cap they were made from, byte for byte. The expected value follows
    // the maker's choice: a non-empty write cap first, otherwise the read cap. Unknown nodes are
    // left out because they return nothing or a prefixed cap.
    if (c.kind != unknown_without_caps && c.kind != unknown) {
      EXPECT_EQ(node->get_uri(), c.writecap && !c.writecap->empty() ? c.writecap : c.readcap);
    }
  }
}

TEST_F(NodeMakerTest, OneNodePerMutableCapWhileItIsHeld) {
  const Bytes ssk = caps.ssk->to_string();
  NodePtr first = maker->create_from_cap(ssk);
  EXPECT_EQ(maker->create_from_cap(ssk), first);
  // Other cap bytes, or another context, are other keys.
  EXPECT_NE(maker->create_from_cap(concat({b("ro."), caps.ssk->get_readonly()->to_string()})),
            maker->create_from_cap(caps.ssk->get_readonly()->to_string()));
  EXPECT_NE(maker->create_from_cap(std::nullopt, ssk, true), first);
  // A directory cap and the file cap inside it are different nodes.
  NodePtr dir = maker->create_from_cap(caps.dir->to_string());
  EXPECT_EQ(maker->create_from_cap(caps.dir->to_string()), dir);
  // The directory cap wraps the same write cap that gave first, yet the directory has its own file
  // node.
  EXPECT_NE(std::dynamic_pointer_cast<DirectoryNode>(dir)->get_filenode(), first);
  // Immutable nodes are made anew every time.
  EXPECT_NE(maker->create_from_cap(caps.chk->to_string()),
            maker->create_from_cap(caps.chk->to_string()));

  // Held weakly: once nobody holds it, the cap gives a new node.
  std::weak_ptr<IFilesystemNode> gone = first;
  first.reset();
  // Expiry here shows that neither the maker nor the directory node, which is still held, keeps an
  // owning reference to the file node.
  EXPECT_TRUE(gone.expired());
  // Only checked for being non-null: a new node may be given the freed node's address, so
  // comparing addresses would prove nothing.
  EXPECT_TRUE(maker->create_from_cap(ssk));
}

TEST_F(NodeMakerTest, NewFilesAndDirectoriesAreTheNodesTheirCapsGive) {
  auto file = wait(maker->create_mutable_file(b("contents")));
  EXPECT_EQ(maker->create_from_cap(file->get_uri()), file);
  auto dir = wait(maker->create_new_mutable_directory());
  EXPECT_EQ(maker->create_from_cap(dir->get_uri()), dir);

  // So two handles to a new directory are serialised: both adds land.
  auto again = std::dynamic_pointer_cast<IDirectoryNode>(maker->create_from_cap(dir->get_uri()));
  // Both additions are started before either is waited for, so that they overlap. Waiting for the
  // first before starting the second would no longer test the serialising.
  auto one = dir->set_uri("one", caps.lit->to_string());
  auto two = again->set_uri("two", caps.chk->to_string());
  wait(one);
  wait(two);
  Children children = wait(dir->list());
  EXPECT_TRUE(children.contains("one"));
  EXPECT_TRUE(children.contains("two"));
}

TEST_F(NodeMakerTest, MutableFilesStartWithTheirContentsInEveryForm) {
  struct Case {
    std::string name;
    InitialContents contents;
    // With no version given, the expected prefix is URI:SSK:, the same as for an explicit
    // SDMF_VERSION.
    std::optional<int> version;
    Bytes expected;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"none", std::monostate{}, std::nullopt, Bytes{}, "URI:SSK:"},
      {"bytes", b("some bytes"), MDMF_VERSION, b("some bytes"), "URI:MDMF:"},
      {"uploadable",
       std::shared_ptr<IMutableUploadable>(
           std::make_shared<mutable_::MutableData>(b("from an uploadable"))),
       SDMF_VERSION, b("from an uploadable"), "URI:SSK:"},
      {"made from the node",
       std::function<Deferred<Bytes>(std::shared_ptr<IMutableFileNode>)>(
           [](std::shared_ptr<IMutableFileNode> node) {
             // The new node already has its keys.
             return succeed(concat({b("key "), util::b2a(*node->get_writekey())}));
           }),
       std::nullopt, Bytes{}, "URI:SSK:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = wait(maker->create_mutable_file(c.contents, c.version));
    EXPECT_TRUE(to_text(*node->get_uri()).starts_with(c.prefix));
    // The last row's contents depend on a write key that exists only once the file is made, so its
    // expected bytes are computed here and its table entry is a placeholder.
    Bytes expected = c.name == "made from the node"
                         ? concat({b("key "), util::b2a(*node->get_writekey())})
                         : c.expected;
    // Reading goes through the read-only cap, which is another cache key and so another node than
    // the one that created the file.
    auto reader = maker->create_from_cap(std::nullopt, node->get_readonly_uri());
    EXPECT_EQ(wait(std::dynamic_pointer_cast<IFileNode>(reader)->download_best_version()),
              expected);
  }
}

TEST_F(NodeMakerTest, DirectoriesStartWithTheirInitialChildren) {
  Bytes big = g().upload(std::string(200, 'x'));
  // The same children go into both a mutable and an immutable directory below, so each must be
  // acceptable to both. The mtime entry shows that metadata is stored along with the cap.
  Children initial{
      {"small", {maker->create_from_cap(std::nullopt, caps.lit->to_string()), ValueMap{}}},
      {"big", {maker->create_from_cap(std::nullopt, big), ValueMap{{"mtime", Value(5)}}}},
  };
  auto mutable_dir = wait(maker->create_new_mutable_directory(initial, MDMF_VERSION));
  EXPECT_TRUE(to_text(*mutable_dir->get_uri()).starts_with("URI:DIR2-MDMF:"));
  auto immutable_dir = wait(maker->create_immutable_directory(initial));
  EXPECT_TRUE(to_text(*immutable_dir->get_uri()).starts_with("URI:DIR2-CHK:"));
  EXPECT_TRUE(immutable_dir->is_readonly());
  // A braced list in a range-for needs elements of one type, so this relies on both creation calls
  // yielding the same pointer type.
  for (const auto& dir : {mutable_dir, immutable_dir}) {
    Children listed = wait(dir->list());
    // Stops the test on a wrong count, before the at() calls below, which throw for a missing
    // name.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed.at("big").first->get_uri(), big);
    EXPECT_EQ(listed.at("big").second.at("mtime"), Value(5));
    EXPECT_EQ(listed.at("small").first->get_uri(), caps.lit->to_string());
  }

  // Small contents give a literal directory, none at all too.
  auto literal = wait(maker->create_immutable_directory(
      Children{{"a", {maker->create_from_cap(std::nullopt, caps.lit->to_string()), ValueMap{}}}}));
  EXPECT_TRUE(to_text(*literal->get_uri()).starts_with("URI:DIR2-LIT:"));
  EXPECT_EQ(wait(literal->list()).size(), 1u);
  auto empty = wait(maker->create_immutable_directory());
  EXPECT_TRUE(to_text(*empty->get_uri()).starts_with("URI:DIR2-LIT:"));
}

TEST_F(NodeMakerTest, CreationRefusesChildrenItCannotHold) {
  NodePtr lit = maker->create_from_cap(std::nullopt, caps.lit->to_string());
  NodePtr mutable_child = maker->create_from_cap(caps.ssk->to_string());
  // Has a write cap as well as a read cap of an unrecognised kind; an immutable directory refuses
  // it just as it refuses the mutable file.
  NodePtr unknown_rw = maker->create_from_cap(b("URI:NEW-KIND:rw"), b("URI:NEW-KIND:ro"));
  EXPECT_THROW(wait(maker->create_immutable_directory(Children{{"m", {mutable_child, {}}}})),
               MustBeDeepImmutableError);
  EXPECT_THROW(wait(maker->create_immutable_directory(Children{{"u", {unknown_rw, {}}}})),
               MustBeDeepImmutableError);
  for (const std::string& name : ESCAPING_NAMES) {
    SCOPED_TRACE(util::quote_output(name));
    // The literal child is acceptable to both kinds of directory, so only the name can cause the
    // refusal.
    EXPECT_THROW(wait(maker->create_new_mutable_directory(Children{{name, {lit, {}}}})),
                 InvalidChildNameError);
    EXPECT_THROW(wait(maker->create_immutable_directory(Children{{name, {lit, {}}}})),
                 InvalidChildNameError);
  }
}

TEST_F(NodeMakerTest, BlacklistedCapsGiveProhibitedNodes) {
  // Held for the whole test, which keeps its cache entry alive; the later comparisons with dir
  // depend on that.
  auto dir = wait(maker->create_new_mutable_directory());
  const Bytes cap = *dir->get_uri();
  const std::string si = to_text(util::b2a(*dir->get_storage_index()));
  const auto path = g().blacklist_path();
  {
    // The inner scope closes the stream, so the text is flushed to disk before the maker looks at
    // the file.
    std::ofstream out(path);
    // Comment and blank lines are skipped. An entry is a base32 storage index, a space, then the
    // reason, which may contain spaces: here "court order 1", repeated in the error message.
    out << "# operator's list\n\n" << si << " court order 1\n";
  }
  // Returns false for a node that is not wrapped, leaving the verdict to the caller's EXPECT_TRUE.
  // The ASSERT macros cannot be used inside, because they return void and this lambda returns
  // bool.
  auto read_prohibited = [&] {
    NodePtr node = maker->create_from_cap(cap);
    auto prohibited = std::dynamic_pointer_cast<ProhibitedNode>(node);
    if (!prohibited) return false;
    // It still tells its caps, and its directory is seen as a file.
    EXPECT_EQ(node->get_uri(), cap);
    EXPECT_TRUE(std::dynamic_pointer_cast<IFileNode>(node));
    EXPECT_FALSE(std::dynamic_pointer_cast<IDirectoryNode>(node));
    // The cache keeps the bare node.
    EXPECT_EQ(prohibited->wrapped_node(), dir);
    try {
      wait(prohibited->download_best_version());
      // Reached only if the download succeeds; without it, a read that threw nothing would pass
      // unnoticed.
      ADD_FAILURE() << "a prohibited node was read";
    } catch (const FileProhibited& e) {
      EXPECT_EQ(std::string(e.what()), "Access Prohibited: court order 1");
    }
    return true;
  };
  EXPECT_TRUE(read_prohibited());

  // Deleting the file lifts the block; the same file put back blocks again,
  // whatever its time.
  struct stat st {};
  // Taken while the first list is in force, so that its times can be put back after the file
  // returns.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const auto saved = path.string() + ".saved";
  std::filesystem::rename(path, saved);
  EXPECT_EQ(maker->create_from_cap(cap), dir);
  std::filesystem::rename(saved, path);
  // Restores the recorded times, in whole seconds. The file then looks no newer than when it was
  // last in force, so a maker that only watched for a later modification time would miss its
  // return.
  struct utimbuf times {
    st.st_atime, st.st_mtime
  };
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
  EXPECT_TRUE(read_prohibited());

  // A malformed file fails every creation until it is mended.
  {
    // Opening truncates the old list. What remains is a storage index with no reason after it,
    // which counts as malformed.
    std::ofstream out(path);
    out << si << "\n";
  }
  // Ten seconds ahead makes the change visible even if the rewrite falls within the same second as
  // the earlier file. It is set after the stream has closed, since a later write would replace the
  // time.
  struct utimbuf later {
    st.st_atime, st.st_mtime + 10
  };
  ASSERT_EQ(::utime(path.c_str(), &later), 0);
  // Thrown by the call itself rather than through a Deferred, so no wait is needed.
  EXPECT_THROW(maker->create_from_cap(cap), std::invalid_argument);
}

}  // namespace
}  // namespace merva::dirnode
