// Directory nodes over a grid of real storage node processes: listing
// through read-write and read-only caps, path walks, every way of adding a
// child and the overwrite policy, deletes, metadata, renames and moves (which
// keep a link's creation time), refused names and moves, writers that race,
// contents that cannot be read, and the deep traversals.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "node/client/history.hpp"
#include "node/client/key_generator.hpp"
#include "node/dirnode/deep.hpp"
#include "node/dirnode/dirnode.hpp"
#include "node/mutable/common.hpp"
#include "node/mutable/retrieve.hpp"
#include "node/mutable/uploadable.hpp"
#include "node/util/eventloop.hpp"
#include "tests/dirnode/dir_grid.hpp"

namespace merva::dirnode {
namespace {

using namespace testing;

const Bytes LIT = b("URI:LIT:orsxg5a");  // the literal file "test"

class DirectoryNodeTest : public DirGridTest {
 protected:
  std::shared_ptr<DirectoryNode> new_dir(std::optional<Children> children = std::nullopt) {
    return std::dynamic_pointer_cast<DirectoryNode>(
        wait(maker->create_new_mutable_directory(std::move(children))));
  }
  std::shared_ptr<DirectoryNode> node_of(const std::optional<Bytes>& cap) {
    return std::dynamic_pointer_cast<DirectoryNode>(maker->create_from_cap(cap));
  }
  std::shared_ptr<DirectoryNode> readonly(const std::shared_ptr<DirectoryNode>& dir) {
    return std::dynamic_pointer_cast<DirectoryNode>(
        maker->create_from_cap(std::nullopt, dir->get_readonly_uri()));
  }
  // The sequence number of the directory's contents: how many publishes.
  std::uint64_t seqnum(const std::shared_ptr<DirectoryNode>& dir) {
    auto file = std::dynamic_pointer_cast<IMutableFileNode>(dir->get_filenode());
    return wait(file->get_best_mutable_version())->get_sequence_number();
  }
  Bytes contents(const std::shared_ptr<DirectoryNode>& dir) {
    return wait(dir->get_filenode()->download_best_version());
  }
  static Value system(const ValueMap& metadata, const char* key) {
    return metadata.at("merva").as_map().at(key);
  }
  // The failure of `d`, rethrown into `check`.
  template <class T>
  void expect_failure(Deferred<T> d, const std::function<void(std::exception_ptr)>& check) {
    try {
      wait(std::move(d));
      ADD_FAILURE() << "no failure";
    } catch (...) {
      check(std::current_exception());
    }
  }

  std::shared_ptr<NodeMaker> maker = g().make_nodemaker();
};

template <class E>
bool is(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string text_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
}

TEST_F(DirectoryNodeTest, ListsFilesSubdirectoriesAndUnknownCapsThroughEitherCap) {
  auto dir = new_dir();
  NodePtr file = wait(dir->add_file("file", g().data(std::string(300, 'f'))));
  auto sub = wait(dir->create_subdirectory("sub"));
  wait(dir->set_uri("future", b("URI:NEW-KIND:rw"), b("URI:NEW-KIND:ro")));
  wait(dir->set_uri("tiny", LIT, std::nullopt, ValueMap{{"mtime", Value(7.5)}}));

  Children rw = wait(dir->list());
  ASSERT_EQ(rw.size(), 4u);
  EXPECT_TRUE(to_text(*rw.at("file").first->get_uri()).starts_with("URI:CHK:"));
  EXPECT_EQ(rw.at("file").first->get_uri(), file->get_uri());
  EXPECT_EQ(rw.at("sub").first->get_write_uri(), sub->get_uri());
  EXPECT_EQ(rw.at("future").first->get_write_uri(), b("URI:NEW-KIND:rw"));
  EXPECT_EQ(rw.at("future").first->get_readonly_uri(), b("ro.URI:NEW-KIND:ro"));
  EXPECT_EQ(rw.at("tiny").second.at("mtime"), Value(7.5));
  EXPECT_EQ(system(rw.at("tiny").second, "linkcrtime"), system(rw.at("tiny").second, "linkmotime"));

  // Through the read-only cap every child is read-only.
  auto ro = readonly(dir);
  ASSERT_TRUE(ro->is_readonly());
  Children listed = wait(ro->list());
  ASSERT_EQ(listed.size(), 4u);
  for (const auto& [name, entry] : listed) {
    SCOPED_TRACE(name);
    EXPECT_EQ(entry.first->get_write_uri(), std::nullopt);
    EXPECT_EQ(entry.first->get_readonly_uri(), rw.at(name).first->get_readonly_uri());
  }
  EXPECT_TRUE(listed.at("sub").first->is_readonly());
  EXPECT_TRUE(wait(ro->has_child("tiny")));
  EXPECT_FALSE(wait(ro->has_child("nothing")));
  EXPECT_EQ(wait(ro->get_metadata_for("tiny")).at("mtime"), Value(7.5));
  EXPECT_THROW(wait(ro->get("nothing")), NoSuchChildError);
}

TEST_F(DirectoryNodeTest, PathsWalkDownFromTheDirectory) {
  auto dir = new_dir();
  auto a = wait(dir->create_subdirectory("a"));
  auto b_dir = wait(a->create_subdirectory("b"));
  wait(b_dir->set_uri("c", LIT, std::nullopt, ValueMap{{"tag", Value("deep")}}));
  wait(dir->set_uri("file", LIT));

  struct Case {
    PathArgument path;
    std::optional<Bytes> cap;  // none: NoSuchChildError
  };
  const std::vector<Case> cases = {
      {std::string("a/b/c"), LIT},
      {std::vector<std::string>{"a", "b", "c"}, LIT},
      {std::string("a/b"), b_dir->get_uri()},
      {std::string(""), dir->get_uri()},
      {std::vector<std::string>{}, dir->get_uri()},
      {std::string("a//b"), std::nullopt},  // an empty name is looked up, and missing
      {std::string("a/x/c"), std::nullopt},
      {std::string("file/c"), std::nullopt},  // a file has no children
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::holds_alternative<std::string>(c.path) ? std::get<std::string>(c.path)
                                                             : "(list)");
    if (c.cap) {
      EXPECT_EQ(wait(dir->get_child_at_path(c.path))->get_uri(), c.cap);
    } else {
      EXPECT_THROW(wait(dir->get_child_at_path(c.path)), NoSuchChildError);
    }
  }
  auto [self, none] = wait(dir->get_child_and_metadata_at_path(std::string("")));
  EXPECT_EQ(self, dir);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(wait(dir->get_child_and_metadata_at_path(std::string("a/b/c"))).second.at("tag"),
            Value("deep"));
}

TEST_F(DirectoryNodeTest, OverwritePolicyDecidesWhatAnExistingChildAllows) {
  struct Case {
    bool existing_is_directory;
    Overwrite overwrite;
    std::optional<std::string> error;  // a part of ExistingChildError's text
  };
  const std::vector<Case> cases = {
      {false, Overwrite::yes, std::nullopt},
      {false, Overwrite::only_files, std::nullopt},
      {false, Overwrite::no, "child 'x' already exists"},
      {true, Overwrite::yes, std::nullopt},
      {true, Overwrite::only_files, "child 'x' already exists as a directory"},
      {true, Overwrite::no, "child 'x' already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(&c - cases.data()));
    auto dir = new_dir();
    if (c.existing_is_directory) {
      wait(dir->create_subdirectory("x"));
    } else {
      wait(dir->set_uri("x", LIT, std::nullopt, ValueMap{{"old", Value(1)}}));
    }
    const ValueMap before = wait(dir->get_metadata_for("x"));
    const Bytes stored = contents(dir);
    const Bytes replacement = g().upload(std::string(100, 'r'));
    auto added = dir->set_uri("x", replacement, std::nullopt, std::nullopt, c.overwrite);
    if (c.error) {
      expect_failure(added, [&](std::exception_ptr e) {
        EXPECT_TRUE(is<ExistingChildError>(e));
        EXPECT_NE(text_of(e).find(*c.error), std::string::npos) << text_of(e);
      });
      EXPECT_EQ(contents(dir), stored);  // nothing was published
      continue;
    }
    wait(added);
    auto [child, metadata] = wait(dir->get_child_and_metadata_at_path(std::string("x")));
    EXPECT_EQ(child->get_uri(), replacement);
    // The replaced link keeps its creation time, and its metadata when none is given.
    EXPECT_EQ(system(metadata, "linkcrtime"), system(before, "linkcrtime"));
    EXPECT_EQ(metadata.contains("old"), !c.existing_is_directory);
  }
}

TEST_F(DirectoryNodeTest, NamesThatWouldEscapeALocalDirectoryAreRefusedButStillRead) {
  auto dir = new_dir();
  auto other = new_dir();
  wait(dir->set_uri("kept", LIT));
  const Bytes stored = contents(dir);
  NodePtr child = maker->create_from_cap(std::nullopt, LIT);
  using Add = std::function<Deferred<void>(const std::string&)>;
  const std::vector<std::pair<std::string, Add>> adders = {
      {"set_uri", [&](const std::string& n) { return dir->set_uri(n, LIT).then([](NodePtr) {}); }},
      {"set_node",
       [&](const std::string& n) { return dir->set_node(n, child).then([](NodePtr) {}); }},
      {"set_nodes",
       [&](const std::string& n) {
         return dir->set_nodes({{n, {child, std::nullopt}}}).then([](auto) {});
       }},
      {"set_children",
       [&](const std::string& n) {
         return dir->set_children({{n, ChildCaps{std::nullopt, LIT, std::nullopt}}}).then([](auto) {
         });
       }},
      {"add_file",
       [&](const std::string& n) {
         return dir->add_file(n, g().data("short")).then([](NodePtr) {});
       }},
      {"create_subdirectory",
       [&](const std::string& n) { return dir->create_subdirectory(n).then([](auto) {}); }},
      {"move_child_to", [&](const std::string& n) { return dir->move_child_to("kept", other, n); }},
  };
  for (const std::string& name : ESCAPING_NAMES) {
    for (const auto& [operation, add] : adders) {
      SCOPED_TRACE(operation + " " + util::quote_output(name));
      EXPECT_THROW(wait(add(name)), InvalidChildNameError);
    }
  }
  EXPECT_EQ(contents(dir), stored);
  EXPECT_TRUE(wait(other->list()).empty());

  // Contents written by another client with such names still list.
  auto file = std::dynamic_pointer_cast<IMutableFileNode>(dir->get_filenode());
  Children odd{{"..", {child, ValueMap{}}}, {"a/b", {child, ValueMap{}}}};
  wait(file->overwrite(
      std::make_shared<mutable_::MutableData>(pack_children(odd, *file->get_writekey()))));
  Children listed = wait(dir->list());
  EXPECT_TRUE(listed.contains(".."));
  EXPECT_TRUE(listed.contains("a/b"));
}

TEST_F(DirectoryNodeTest, ReadOnlyDirectoriesRefuseEveryWriteWithoutTouchingTheGrid) {
  auto dir = new_dir(Children{{"x", {maker->create_from_cap(std::nullopt, LIT), ValueMap{}}}});
  auto ro = readonly(dir);
  auto immutable = wait(maker->create_immutable_directory(
      Children{{"x", {maker->create_from_cap(std::nullopt, LIT), ValueMap{}}}}));
  const std::uint64_t before = seqnum(dir);
  for (std::shared_ptr<IDirectoryNode> target : {std::shared_ptr<IDirectoryNode>(ro), immutable}) {
    using Write = std::function<Deferred<void>()>;
    const std::vector<std::pair<std::string, Write>> writes = {
        {"set_uri", [&] { return target->set_uri("y", LIT).then([](NodePtr) {}); }},
        {"set_children",
         [&] {
           return target->set_children({{"y", ChildCaps{std::nullopt, LIT, std::nullopt}}})
               .then([](auto) {});
         }},
        {"add_file", [&] { return target->add_file("y", g().data("data")).then([](NodePtr) {}); }},
        {"delete", [&] { return target->delete_child("x").then([](NodePtr) {}); }},
        {"set_metadata_for",
         [&] { return target->set_metadata_for("x", ValueMap{}).then([](auto) {}); }},
        {"create_subdirectory", [&] { return target->create_subdirectory("y").then([](auto) {}); }},
        {"move out", [&] { return target->move_child_to("x", dir, std::string("z")); }},
        {"move in", [&] { return dir->move_child_to("x", target); }},
    };
    for (const auto& [operation, write] : writes) {
      SCOPED_TRACE(operation);
      EXPECT_THROW(wait(write()), mutable_::NotWriteableError);
    }
  }
  EXPECT_EQ(seqnum(dir), before);
  EXPECT_EQ(wait(dir->list()).size(), 1u);
}

TEST_F(DirectoryNodeTest, DeleteRemovesOneChildAndLeavesTheOthersByteForByte) {
  auto dir = new_dir();
  wait(dir->set_uri("a", LIT));
  auto sub = wait(dir->create_subdirectory("sub"));
  wait(dir->set_uri("z", LIT, std::nullopt, ValueMap{{"n", Value(1)}}));
  const Bytes before = contents(dir);
  std::uint64_t published = seqnum(dir);

  // A missing name that need not exist changes nothing.
  EXPECT_EQ(wait(dir->delete_child("missing", false)), nullptr);
  EXPECT_THROW(wait(dir->delete_child("missing")), NoSuchChildError);
  EXPECT_EQ(seqnum(dir), published);
  // A child of the wrong kind stays.
  expect_failure(dir->delete_child("a", true, true), [](std::exception_ptr e) {
    EXPECT_TRUE(is<ChildOfWrongTypeError>(e));
    EXPECT_EQ(text_of(e), "delete required a directory, not a file");
  });
  expect_failure(dir->delete_child("sub", true, false, true), [](std::exception_ptr e) {
    EXPECT_TRUE(is<ChildOfWrongTypeError>(e));
    EXPECT_EQ(text_of(e), "delete required a file, not a directory");
  });
  EXPECT_EQ(contents(dir), before);

  NodePtr removed = wait(dir->delete_child("sub", true, true));
  EXPECT_EQ(removed->get_uri(), sub->get_uri());
  // The entries of "a" and "z" are the very bytes they were stored as.
  ChildrenWithEntries old_entries = dir->_unpack_contents(before);
  ChildrenWithEntries new_entries = dir->_unpack_contents(contents(dir));
  EXPECT_FALSE(new_entries.contains("sub"));
  for (const char* name : {"a", "z"}) {
    EXPECT_EQ(new_entries.get_aux(name), old_entries.get_aux(name)) << name;
  }
}

TEST_F(DirectoryNodeTest, RenamesAndMovesKeepTheLinkCreationTime) {
  auto dir = new_dir();
  auto other = new_dir();
  wait(dir->set_uri("a", LIT, std::nullopt, ValueMap{{"mtime", Value(3)}}));
  const ValueMap original = wait(dir->get_metadata_for("a"));
  const Value created = system(original, "linkcrtime");

  // The same name in the same directory: nothing to do, nothing published.
  std::uint64_t published = seqnum(dir);
  wait(node_of(dir->get_uri())->move_child_to("a", dir));
  EXPECT_EQ(seqnum(dir), published);

  // A rename publishes twice: the new link, then the unlink.
  wait(dir->move_child_to("a", dir, std::string("b")));
  EXPECT_EQ(seqnum(dir), published + 2);
  Children renamed = wait(dir->list());
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(system(renamed.at("b").second, "linkcrtime"), created);
  EXPECT_EQ(renamed.at("b").second.at("mtime"), Value(3));

  wait(dir->move_child_to("b", other));
  EXPECT_TRUE(wait(dir->list()).empty());
  const ValueMap moved = wait(other->get_metadata_for("b"));
  EXPECT_EQ(system(moved, "linkcrtime"), created);
  EXPECT_GE(system(moved, "linkmotime").as_double(), system(original, "linkmotime").as_double());

  // An existing name with overwrite off stops the move before any publish.
  wait(dir->set_uri("c", LIT));
  wait(other->set_uri("c", LIT));
  published = seqnum(dir);
  EXPECT_THROW(wait(dir->move_child_to("c", other, std::nullopt, Overwrite::no)),
               ExistingChildError);
  EXPECT_EQ(seqnum(dir), published);
  EXPECT_THROW(wait(dir->move_child_to("gone", other)), NoSuchChildError);
}

TEST_F(DirectoryNodeTest, ADirectoryIsNeverMovedIntoItselfOrBelowItself) {
  auto dir = new_dir();
  auto sub = wait(dir->create_subdirectory("sub"));
  auto inner = wait(sub->create_subdirectory("inner"));
  auto deepest = wait(inner->create_subdirectory("deepest"));
  // A link back up does not make the search go round for ever.
  wait(deepest->set_uri("up", dir->get_uri()));
  const std::uint64_t published = seqnum(dir);
  for (std::shared_ptr<IDirectoryNode> target : {sub, inner, deepest}) {
    EXPECT_THROW(wait(dir->move_child_to("sub", target)), MoveIntoOwnSubtreeError);
    // Also when the target is reached through its read-only cap.
    EXPECT_THROW(wait(dir->move_child_to("sub", node_of(target->get_uri()))),
                 MoveIntoOwnSubtreeError);
  }
  EXPECT_EQ(seqnum(dir), published);
  EXPECT_EQ(wait(inner->list()).size(), 1u);
  // A sibling is fine.
  auto sibling = wait(dir->create_subdirectory("sibling"));
  wait(dir->move_child_to("sub", sibling));
  EXPECT_EQ(wait(sibling->get("sub"))->get_uri(), sub->get_uri());
}

// A rename within one directory reads that directory only, however deep
// the renamed child's tree, and so does a move to a directory the caller
// reached by a path (that path is checked instead); a move along a path
// through the child itself is refused.
TEST_F(DirectoryNodeTest, RenamesAndMovesAlongAPathReadNoneOfTheMovedTree) {
  auto dir = new_dir();
  auto photos = wait(dir->create_subdirectory("photos"));
  wait(dir->create_subdirectory("elsewhere"));
  std::set<Bytes> tree{*photos->get_storage_index()};
  std::shared_ptr<IDirectoryNode> level = photos;
  for (int i = 0; i < 3; ++i) {
    auto side = wait(level->create_subdirectory("side" + std::to_string(i)));
    level = wait(level->create_subdirectory("deeper"));
    tree.insert(*side->get_storage_index());
    tree.insert(*level->get_storage_index());
  }
  auto history = std::make_shared<client::History>();
  auto counting = std::make_shared<NodeMaker>(
      g().grid.broker(), g().client->get_secret_holder(), history, g().uploader, nullptr,
      GRID_ENCODING, SDMF_VERSION, std::make_shared<client::KeyGenerator>(), nullptr);
  auto fresh = std::dynamic_pointer_cast<DirectoryNode>(counting->create_from_cap(dir->get_uri()));
  // The reads since the last call; none may touch the moved tree.
  std::size_t seen = 0;
  auto expect_tree_unread = [&] {
    const auto statuses = history->list_all_retrieve_statuses();
    EXPECT_GT(statuses.size(), seen);
    for (std::size_t i = seen; i < statuses.size(); ++i) {
      auto retrieve = std::dynamic_pointer_cast<mutable_::RetrieveStatus>(statuses[i]);
      ASSERT_TRUE(retrieve && retrieve->get_storage_index());
      EXPECT_FALSE(tree.contains(*retrieve->get_storage_index()));
    }
    seen = statuses.size();
  };

  wait(fresh->move_child_to("photos", fresh, std::string("pictures")));
  expect_tree_unread();
  EXPECT_EQ(wait(dir->get("pictures"))->get_uri(), photos->get_uri());

  std::vector<NodePtr> way = wait(fresh->get_nodes_along_path(std::string("elsewhere")));
  ASSERT_EQ(way.size(), 2u);
  auto elsewhere = std::dynamic_pointer_cast<DirectoryNode>(way.back());
  wait(fresh->move_child_along("pictures", way));
  expect_tree_unread();
  EXPECT_EQ(wait(elsewhere->get("pictures"))->get_uri(), photos->get_uri());
  EXPECT_FALSE(wait(dir->has_child("pictures")));

  // Into the child itself or below it, along a path through it.
  for (const char* path : {"elsewhere/pictures", "elsewhere/pictures/deeper/deeper"}) {
    SCOPED_TRACE(path);
    way = wait(fresh->get_nodes_along_path(std::string(path)));
    EXPECT_THROW(wait(elsewhere->move_child_along("pictures", way)), MoveIntoOwnSubtreeError);
  }
  EXPECT_EQ(wait(elsewhere->get("pictures"))->get_uri(), photos->get_uri());
}

TEST_F(DirectoryNodeTest, TwoAddersOnOneCapBothLand) {
  auto dir = new_dir();
  // A second handle made from the cap is the same node, so the two changes
  // run one after the other instead of racing on the grid.
  auto again = node_of(dir->get_uri());
  EXPECT_EQ(again, dir);
  auto first = dir->set_uri("first", LIT);
  auto second = again->set_uri("second", LIT);
  auto third = node_of(dir->get_uri())->create_subdirectory("third");
  // Another client's node of the same cap is not serialised with ours: its
  // change races on the grid, and neither may be lost.
  auto elsewhere = g().make_nodemaker();
  auto theirs =
      std::dynamic_pointer_cast<IDirectoryNode>(elsewhere->create_from_cap(dir->get_uri()))
          ->set_uri("theirs", LIT);
  wait(first);
  wait(second);
  wait(third);
  wait(theirs);
  Children children = wait(dir->list());
  for (const char* name : {"first", "second", "third", "theirs"}) {
    EXPECT_TRUE(children.contains(name)) << name;
  }
}

TEST_F(DirectoryNodeTest, NoWriteMetadataStoresTheReadOnlyCap) {
  auto dir = new_dir();
  auto sub = wait(dir->create_subdirectory("sub"));
  wait(dir->set_metadata_for("sub", ValueMap{{"no-write", Value(true)}}));
  Children listed = wait(dir->list());
  EXPECT_EQ(listed.at("sub").first->get_write_uri(), std::nullopt);
  EXPECT_EQ(listed.at("sub").first->get_readonly_uri(), sub->get_readonly_uri());
  wait(dir->set_node("sub2", sub, ValueMap{{"no-write", Value(true)}}));
  EXPECT_EQ(wait(dir->get("sub2"))->get_write_uri(), std::nullopt);
  EXPECT_THROW(wait(dir->set_metadata_for("missing", ValueMap{})), NoSuchChildError);
}

TEST_F(DirectoryNodeTest, ImmutableSubdirectoriesAreLiteralWhenSmall) {
  auto dir = new_dir();
  auto empty = wait(dir->create_subdirectory("empty", std::nullopt, Overwrite::yes, false));
  EXPECT_TRUE(to_text(*empty->get_uri()).starts_with("URI:DIR2-LIT:"));
  Bytes big = g().upload(std::string(100, 'b'));
  Children children;
  for (int i = 0; i < 3; ++i) {
    children["file" + std::to_string(i)] = {maker->create_from_cap(std::nullopt, big), ValueMap{}};
  }
  auto full = wait(dir->create_subdirectory("full", children, Overwrite::yes, false));
  EXPECT_TRUE(to_text(*full->get_uri()).starts_with("URI:DIR2-CHK:"));
  EXPECT_EQ(wait(wait(dir->get_child_at_path(std::string("full/file2")))->get_current_size()),
            100u);
  EXPECT_THROW(
      wait(dir->create_subdirectory("bad", std::nullopt, Overwrite::yes, false, MDMF_VERSION)),
      std::invalid_argument);
}

TEST_F(DirectoryNodeTest, UnreadableContentsAreATypedErrorNamingTheDirectory) {
  auto dir = new_dir();
  auto file = std::dynamic_pointer_cast<IMutableFileNode>(dir->get_filenode());
  for (const char* garbage : {"not a netstring", "99999999999999999999:x,", "5:ab,"}) {
    SCOPED_TRACE(garbage);
    wait(file->overwrite(std::make_shared<mutable_::MutableData>(b(garbage))));
    expect_failure(dir->list(), [&](std::exception_ptr e) {
      EXPECT_TRUE(is<DirectoryContentsError>(e));
      EXPECT_NE(text_of(e).find(dir->repr()), std::string::npos) << text_of(e);
    });
  }
}

TEST_F(DirectoryNodeTest, DeepTraversalsReachEveryNodeOnce) {
  auto root = new_dir();
  auto sub = wait(root->create_subdirectory("sub"));
  wait(root->set_uri("lit", LIT));
  const Bytes big = g().upload(std::string(1000, 'x'));
  wait(sub->set_uri("big", big));
  wait(sub->set_uri("again", big));             // the same file twice: reached once
  wait(sub->set_uri("loop", root->get_uri()));  // the root again: not entered
  wait(root->set_uri("future", b("URI:NEW-KIND:rw"), b("URI:NEW-KIND:ro")));

  auto monitor = root->build_manifest();
  const Value result = std::any_cast<Value>(wait(monitor->when_done()));
  std::vector<std::string> paths;
  for (const Value& entry : result.at("manifest").items()) {
    std::string path;
    for (const Value& name : entry.items().at(0).items()) path += "/" + name.as_text();
    paths.push_back(path.empty() ? "/" : path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/future", "/lit", "/sub", "/sub/again"}));
  EXPECT_EQ(result.at("storage-index").items().size(), 3u);  // root, sub, big

  const Value stats = std::any_cast<Value>(wait(root->start_deep_stats()->when_done()));
  EXPECT_EQ(stats.at("count-directories"), Value(2));
  EXPECT_EQ(stats.at("count-immutable-files"), Value(1));
  EXPECT_EQ(stats.at("count-literal-files"), Value(1));
  EXPECT_EQ(stats.at("count-unknown"), Value(1));
  EXPECT_EQ(stats.at("size-immutable-files"), Value(1000));
  EXPECT_EQ(stats.at("largest-directory-children"), Value(3));
}

// A chain of immutable directories longer than the traversal's depth
// bound (a bound of 10 here: a chain past the real one is thousands of
// uploads): the walk reaches the directory at the bound, enters nothing
// below it and ends normally, and a sibling branch is still walked.
TEST_F(DirectoryNodeTest, DeepTraversalOfAVeryDeepChainStopsAtTheDepthBound) {
  constexpr std::size_t BOUND = 10;
  std::shared_ptr<IDirectoryNode> chain = wait(maker->create_immutable_directory({}));
  for (std::size_t i = 0; i < BOUND + 5; ++i) {
    Children children{{"d", {chain, ValueMap{}}}};
    chain = wait(maker->create_immutable_directory(std::move(children)));
  }
  auto root = new_dir();
  wait(root->set_node("chain", chain));
  wait(root->set_uri("z", LIT));
  auto manifest = std::make_shared<ManifestWalker>(root);
  const Value result =
      std::any_cast<Value>(wait(deep_traverse(root, manifest, BOUND)->when_done()));
  const auto& entries = result.at("manifest").items();
  // The root, the literal file, and the chain down to depth BOUND.
  ASSERT_EQ(entries.size(), BOUND + 2);
  std::size_t deepest = 0;
  for (const Value& entry : entries)
    deepest = std::max(deepest, entry.items().at(0).items().size());
  EXPECT_EQ(deepest, BOUND);
  EXPECT_EQ(result.at("stats").at("count-directories"),
            Value(static_cast<std::int64_t>(BOUND + 1)));
  EXPECT_EQ(result.at("stats").at("count-literal-files"), Value(1));
}

// One server and 1-of-1 shares: the chain below is thousands of uploads
// made one after the other (each level holds its child's cap), so each
// must cost little.
using DeepChainTest = SharedDirGridTest<1, DefaultEncodingParameters{1, 1, 1, 131072}>;

// A chain of immutable directories twice as deep as the traversal's real
// bound: deep stats count the chain down to the bound, enter nothing below
// it, and end normally with the sibling after the chain counted too.
TEST_F(DeepChainTest, DeepStatsOfAChainPastTheDepthBoundStopAtTheBound) {
  auto maker = g().make_nodemaker();
  std::shared_ptr<IDirectoryNode> chain = wait(maker->create_immutable_directory({}));
  for (std::size_t level = 1; level < 2 * MAX_TRAVERSAL_DEPTH; ++level) {
    Children children{{"d", {chain, ValueMap{}}}};
    chain = wait(maker->create_immutable_directory(std::move(children)));
  }
  auto root = std::dynamic_pointer_cast<DirectoryNode>(
      wait(maker->create_new_mutable_directory(std::nullopt)));
  wait(root->set_node("chain", chain));
  wait(root->set_uri("z", LIT));
  const Value stats = std::any_cast<Value>(wait(root->start_deep_stats()->when_done()));
  // The root and the chain's directories at depths 1 to the bound.
  EXPECT_EQ(stats.at("count-directories"),
            Value(static_cast<std::int64_t>(MAX_TRAVERSAL_DEPTH + 1)));
  EXPECT_EQ(stats.at("count-literal-files"), Value(1));
  EXPECT_EQ(stats.at("largest-directory-children"), Value(2));
}

TEST_F(DirectoryNodeTest, DeepChecksCountEveryObjectOnceAndSkipWhatHasNothingToCheck) {
  auto root = new_dir();
  auto sub = wait(root->create_subdirectory("sub"));
  wait(root->set_uri("lit", LIT));
  wait(root->set_uri("future", b("URI:NEW-KIND:rw"), b("URI:NEW-KIND:ro")));
  const Bytes big = g().upload(std::string(1000, 'x'));
  wait(sub->set_uri("big", big));
  wait(sub->set_uri("again", big));             // reached once
  wait(sub->set_uri("loop", root->get_uri()));  // not entered again

  auto checked = std::any_cast<std::shared_ptr<const IDeepCheckResults>>(
      wait(root->start_deep_check()->when_done()));
  // The two directories and the one immutable file; the literal file and
  // the unknown cap answer no result.
  const Counters counters = checked->get_counters();
  EXPECT_EQ(counters.at(0), (std::pair<std::string, std::uint64_t>{"count-objects-checked", 3}));
  EXPECT_EQ(counters.at(1), (std::pair<std::string, std::uint64_t>{"count-objects-healthy", 3}));
  EXPECT_EQ(checked->get_paths_in_checking_order(),
            (std::vector<ChildPath>{{}, {"sub"}, {"sub", "again"}}));
  EXPECT_NO_THROW(checked->get_results_for_storage_index(*root->get_storage_index()));
  EXPECT_EQ(checked->get_stats().at("count-directories"), Value(2));
  EXPECT_EQ(checked->get_stats().at("count-literal-files"), Value(1));

  auto repaired = std::any_cast<std::shared_ptr<const IDeepCheckAndRepairResults>>(
      wait(root->start_deep_check_and_repair(true)->when_done()));
  for (const auto& [name, count] : repaired->get_counters()) {
    if (name == "count-objects-checked" || name.find("-healthy-") != std::string::npos) {
      EXPECT_EQ(count, 3u) << name;
    } else {
      EXPECT_EQ(count, 0u) << name;  // nothing unhealthy, nothing to repair
    }
  }
}

// Cancels the walk when it reaches one path.
class CancellingWalker final : public DeepStats {
 public:
  CancellingWalker(std::shared_ptr<IDirectoryNode> origin, ChildPath cancel_at)
      : DeepStats(std::move(origin)), cancel_at_(std::move(cancel_at)) {}
  Deferred<void> add_node(NodePtr node, std::vector<std::string> path) override {
    reached.push_back(path);
    if (path == cancel_at_) monitor_->cancel();
    return DeepStats::add_node(std::move(node), std::move(path));
  }
  std::vector<ChildPath> reached;

 private:
  ChildPath cancel_at_;
};

TEST_F(DirectoryNodeTest, ACancelledWalkStopsBeforeTheNextFileOrDirectory) {
  auto root = new_dir();
  wait(root->set_uri("a", LIT));
  wait(root->set_uri("b", b("URI:LIT:mfrgg")));
  auto sub = wait(root->create_subdirectory("sub"));
  wait(sub->set_uri("c", LIT));
  const std::vector<std::pair<ChildPath, std::vector<ChildPath>>> cases = {
      {{}, {{}}},                   // cancelled on the root: its children are never listed
      {{"a"}, {{}, {"a"}}},         // before the next file
      {{"b"}, {{}, {"a"}, {"b"}}},  // before the subdirectory
      {{"sub"}, {{}, {"a"}, {"b"}, {"sub"}}},
  };
  for (const auto& [cancel_at, reached] : cases) {
    auto walker = std::make_shared<CancellingWalker>(root, cancel_at);
    std::shared_ptr<IMonitor> monitor = deep_traverse(root, walker);
    expect_failure(monitor->when_done(),
                   [](std::exception_ptr e) { EXPECT_TRUE(is<OperationCancelledError>(e)); });
    EXPECT_EQ(walker->reached, reached);
  }

  // A deep check cancelled at once ends with the same failure, having
  // checked at most the root.
  std::shared_ptr<IMonitor> monitor = root->start_deep_check();
  auto live = std::any_cast<std::shared_ptr<const IDeepCheckResults>>(monitor->get_status());
  monitor->cancel();
  expect_failure(monitor->when_done(),
                 [](std::exception_ptr e) { EXPECT_TRUE(is<OperationCancelledError>(e)); });
  EXPECT_LE(live->get_paths_in_checking_order().size(), 1u);
}

TEST(DeepStatsBuckets, GrowByTheSquareRootOfTen) {
  util::EventLoop loop{util::ClockKind::test};
  DeepStats stats(nullptr);
  const std::vector<std::pair<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>>> cases = {
      {0, {0, 0}},
      {3, {1, 3}},
      {4, {4, 10}},
      {10, {4, 10}},
      {11, {11, 31}},
      {100, {32, 100}},
      {101, {101, 316}},
      {10000, {3163, 10000}},
      {31623, {31623, 100000}},
  };
  for (const auto& [size, bucket] : cases) EXPECT_EQ(stats.which_bucket(size), bucket) << size;
  for (std::uint64_t size : {0, 3, 4, 10, 11}) stats.histogram("size-files-histogram", size);
  const Value results = stats.get_results();
  EXPECT_EQ(results.at("api-version"), Value(1));
  const Value::List& histogram = results.at("size-files-histogram").items();
  ASSERT_EQ(histogram.size(), 4u);
  EXPECT_EQ(histogram[2], Value::tuple({Value(4), Value(10), Value(2)}));
}

}  // namespace
}  // namespace merva::dirnode
