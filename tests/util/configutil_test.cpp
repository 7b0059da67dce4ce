/*
 * Tests the configuration code from parsing to writing. Text becomes a Config, whose get looks up
 * an option and expands its %(name)s references at that moment, so syntax errors appear on parsing
 * and reference errors only on reading. A ValidConfiguration then says which sections and options
 * are allowed, and validate_config reports the first one that is not. The last tests change, copy
 * and write a Config and read the result back, since a value must survive each of those steps
 * unchanged.
 */
#include "node/util/configutil.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <system_error>

#include "node/util/assertutil.hpp"
#include "node/util/fileutil.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::util {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One input and the value that reading it must give; rule is only a label, printed when the case
// fails.
struct ReadCase {
  const char* rule;
  const char* text;
  const char* section;
  const char* option;
  const char* expected;
};

// The empty fixture exists to bind the parameter type, which lets TEST_P fetch its case through
// GetParam.
class ConfigReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ConfigReading, ReadsTheValue) {
  const ReadCase& c = GetParam();
  Config config = get_config_from_string(c.text);
  // The comparison is with the expanded value, so one table covers both parsing and interpolation.
  EXPECT_EQ(config.get(c.section, c.option), c.expected) << c.rule;
}

// In the chained case c is %% and reads as "%", b adds "!" to give "%!", and a uses b twice for
// "%!%!". The percent sign that c yields is not scanned again, or "%!" would be an error. In the
// indented case b stands no deeper than a, so it begins a new option, while the deeper "2"
// continues a.
INSTANTIATE_TEST_SUITE_P(
    Rules, ConfigReading,
    ::testing::Values(
        ReadCase{"equals", "[node]\nnickname = x\n", "node", "nickname", "x"},
        ReadCase{"colon", "[node]\nnickname: x\n", "node", "nickname", "x"},
        ReadCase{"first delimiter separates (colon)", "[s]\na: b = c\n", "s", "a", "b = c"},
        ReadCase{"first delimiter separates (equals)", "[s]\na = b: c\n", "s", "a", "b: c"},
        ReadCase{"blanks dropped", "[s]\n  a \t=   v w  \n", "s", "a", "v w"},
        ReadCase{"empty value", "[s]\na =\n", "s", "a", ""},
        ReadCase{"names fold to lower case", "[s]\nNickName = x\n", "s", "NICKNAME", "x"},
        ReadCase{"last of repeated options wins", "[node]\nNickname = x\nnickname = y\n", "node",
                 "nickname", "y"},
        ReadCase{"hash inside a value", "[s]\nfurl = pb://a@b/c#d ; e\n", "s", "furl",
                 "pb://a@b/c#d ; e"},
        ReadCase{"comments", "# top\n[s]\n; one\n  # two\na = 1\n#a = 2\n", "s", "a", "1"},
        ReadCase{"continuation lines", "[s]\na = 1\n  2\n\t3\nb = 4\n", "s", "a", "1\n2\n3"},
        ReadCase{"continuation over blank and comment lines", "[s]\na = 1\n\n# c\n  2\n", "s", "a",
                 "1\n2"},
        ReadCase{"continuation of an indented option", "[s]\n  a = 1\n    2\n  b = 3\n", "s", "b",
                 "3"},
        ReadCase{"CRLF line ends", "[s]\r\na = 1\r\n  2\r\n", "s", "a", "1\n2"},
        ReadCase{"repeated section joins the first", "[a]\nx = 1\n[b]\ny = 2\n[a]\nz = 3\n", "a",
                 "z", "3"},
        ReadCase{"defaults count in every section", "[DEFAULT]\nd = 1\n[s]\n", "s", "d", "1"},
        ReadCase{"a section overrides a default", "[DEFAULT]\nd = 1\n[s]\nd = 2\n", "s", "d", "2"},
        ReadCase{"double percent", "[s]\na = 50%%\n", "s", "a", "50%"},
        ReadCase{"reference to the same section", "[s]\nb = x\na = <%(b)s>\n", "s", "a", "<x>"},
        ReadCase{"reference name is case-insensitive", "[s]\nb = x\na = %(B)s\n", "s", "a", "x"},
        ReadCase{"reference to a default", "[DEFAULT]\nroot = /r\n[s]\na = %(root)s/x\n", "s", "a",
                 "/r/x"},
        ReadCase{"references chain", "[s]\na = %(b)s%(b)s\nb = %(c)s!\nc = %%\n", "s", "a",
                 "%!%!"}));

TEST(ConfigReadingFile, ByteOrderMarkIsDropped) {
  tests::TempDir dir;
  write(dir / "with.cfg", std::string_view("\xEF\xBB\xBF[node]\nnickname = x\n"), "w");
  write(dir / "without.cfg", std::string_view("[node]\nnickname = x\n"), "w");
  Config with = get_config(dir / "with.cfg");
  // A mark left in place would stand before the bracket of the first header, so the section lists
  // are compared with those of the same text without it.
  EXPECT_EQ(with.sections(), get_config(dir / "without.cfg").sections());
  EXPECT_EQ(with.get("node", "nickname"), "x");
}

TEST(ConfigReadingFile, NotUtf8AndMissingFileAreErrors) {
  tests::TempDir dir;
  write(dir / "bad.cfg", std::string_view("[node]\nnickname = \xff\n"), "w");
  // The byte 0xff can occur nowhere in UTF-8. Bad content and a file that cannot be opened raise
  // different types, so a caller can tell them apart.
  EXPECT_THROW(get_config(dir / "bad.cfg"), ConfigParseError);
  EXPECT_THROW(get_config(dir / "missing.cfg"), std::system_error);
}

TEST(ConfigStructure, SectionsAreCaseSensitiveAndDefaultIsNotListed) {
  Config config =
      get_config_from_string("[DEFAULT]\nd = 0\n[Node]\na = 1\n[node]\nb = 2\n[Node]\nc = 3\n");
  // The second [Node] joins the first and keeps its place, while [node] stays a section of its
  // own. Option names, unlike section names, fold their case, as the lookup of "D" below shows.
  EXPECT_THAT(config.sections(), ElementsAre("Node", "node"));
  EXPECT_FALSE(config.has_section("DEFAULT"));
  EXPECT_THAT(config.options("Node"), ElementsAre("a", "c", "d"));
  EXPECT_TRUE(config.has_option("node", "D"));
  EXPECT_FALSE(config.has_option("node", "a"));
  // The default d appears among the section's items although [node] does not set it.
  EXPECT_EQ(config.items("node"), (Config::Items{{"b", "2"}, {"d", "0"}}));
}

struct ParseErrorCase {
  const char* text;
  const char* message;
};

class ConfigParseErrors : public ::testing::TestWithParam<ParseErrorCase> {};

TEST_P(ConfigParseErrors, FailTheWholeParse) {
  try {
    get_config_from_string(GetParam().text);
    FAIL() << "parsed: " << GetParam().text;
  } catch (const ConfigParseError& e) {
    // A substring is enough, so most cases leave out the source name that comes before the line
    // number.
    EXPECT_THAT(e.what(), HasSubstr(GetParam().message));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rule9, ConfigParseErrors,
    ::testing::Values(
        ParseErrorCase{"a = b\n[s]\n", "<string>, line 1: option before the first section header"},
        ParseErrorCase{"# c\n\n  a = b\n", "line 3: option before the first section header"},
        ParseErrorCase{"[s]\njunk\n", "line 2: not a section header, option"},
        ParseErrorCase{"[s]\n[t\n", "line 2: not a section header"},
        ParseErrorCase{"[s]\n = v\n", "line 2: option without a name"},
        ParseErrorCase{"[]\n", "line 1: section header without a name"}));

struct ExpandErrorCase {
  const char* text;
  const char* message;
};

class ConfigExpandErrors : public ::testing::TestWithParam<ExpandErrorCase> {};

// A faulty value does not stop the file from loading; the error waits until that option is read.
TEST_P(ConfigExpandErrors, FailWhenTheValueIsRead) {
  Config config = get_config_from_string(GetParam().text);  // parsing succeeds
  try {
    config.get("s", "a");
    FAIL() << "expanded: " << GetParam().text;
  } catch (const InterpolationError& e) {
    EXPECT_THAT(e.what(), HasSubstr(GetParam().message));
  }
}

// The case with section [t] shows that a reference looks in its own section and the defaults, not
// in other sections. The last two cases are loops, of one option and of two, which must end in an
// error and not in endless expansion.
INSTANTIATE_TEST_SUITE_P(
    Interpolation, ConfigExpandErrors,
    ::testing::Values(
        ExpandErrorCase{"[s]\na = 50%\n", "'%' must be followed by"},
        ExpandErrorCase{"[s]\na = %d\n", "'%' must be followed by"},
        ExpandErrorCase{"[s]\na = %(b)\nb = 1\n", "'%' must be followed by"},
        ExpandErrorCase{"[s]\na = %()s\n", "'%' must be followed by"},
        ExpandErrorCase{"[s]\na = %(nope)s\n", "refers to missing option 'nope'"},
        ExpandErrorCase{"[t]\nb = 1\n[s]\na = %(b)s\n", "refers to missing option 'b'"},
        ExpandErrorCase{"[s]\na = %(a)s\n", "does a value refer to itself?"},
        ExpandErrorCase{"[s]\na = %(b)s\nb = %(a)s\n", "does a value refer to itself?"}));

TEST(ConfigExpand, TenLevelsExpandAndElevenDoNot) {
  std::string text = "[s]\n";
  for (int i = 0; i < 10; ++i) {
    // Each option refers to the next one, from o0 to o9, and o10 ends the chain.
    text += "o" + std::to_string(i) + " = %(o" + std::to_string(i + 1) + ")s\n";
  }
  Config config = get_config_from_string(text + "o10 = end\n");
  EXPECT_EQ(config.get("s", "o1"), "end");  // o1 .. o10: nine references
  // Starting from o0 the chain is o0 to o10, eleven values, one more than the limit allows.
  EXPECT_THROW(config.get("s", "o0"), InterpolationError);
  EXPECT_THROW(config.get("missing", "a"), NoSectionError);
  EXPECT_THROW(config.get("s", "missing"), NoOptionError);
}

// Nine levels of ten references each would expand to 10^9 bytes; references
// to empty values would take 10^9 steps.
TEST(ConfigExpand, ManyReferencesPerValueFailAtTheSizeBound) {
  // The empty leaf produces no output however often it is used, so a bound on output bytes alone
  // would not stop it.
  for (const char* leaf : {"x", ""}) {
    std::string text = "[s]\no9 = " + std::string(leaf) + "\n";
    // Ten values in a chain, o0 to o9, stay within the nesting limit, so it is the size bound that
    // must fail here.
    for (int i = 8; i >= 0; --i) {
      text += "o" + std::to_string(i) + " = ";
      for (int j = 0; j < 10; ++j) text += "%(o" + std::to_string(i + 1) + ")s";
      text += "\n";
    }
    Config config = get_config_from_string(text);
    // From o5 down to o9 there are four levels of ten references, so a one-byte leaf gives 10^4
    // bytes, well below the bound.
    EXPECT_EQ(config.get("s", "o5").size(), *leaf ? 10000u : 0u);
    try {
      config.get("s", "o0");
      ADD_FAILURE() << "expanded";
    } catch (const InterpolationError& e) {
      EXPECT_THAT(e.what(), HasSubstr("expands to more than 1048576 bytes"));
    }
  }
}

TEST(ConfigReadingLarge, ManySectionsAndOptionsReadAndLookUp) {
  std::string text;
  for (int s = 0; s < 2000; ++s) {
    text += "[s" + std::to_string(s) + "]\n";
    for (int o = 0; o < 50; ++o) text += "o" + std::to_string(o) + " = " + std::to_string(s) + "\n";
  }
  // Reopening a section after 2000 others must find the existing one: o3 changes from "7" to
  // "again", and the counts of sections and options stay as they were.
  text += "[s7]\no3 = again\n";
  Config config = get_config_from_string(text);
  EXPECT_EQ(config.sections().size(), 2000u);
  EXPECT_EQ(config.get("s1999", "O49"), "1999");
  EXPECT_EQ(config.get("s7", "o3"), "again");
  EXPECT_EQ(config.options("s7").size(), 50u);
}

// Combines a fixed table with two predicates. Any section that starts with the plugin prefix is
// valid, but an item is valid only as "allowed" in plugin p, so [storageserver.plugins.q] passes
// as a section and each option in it is refused.
ValidConfiguration node_and_plugins() {
  return ValidConfiguration(
      {{"node", {"nickname", "web.port"}}},
      [](std::string_view s) { return s.starts_with("storageserver.plugins."); },
      [](std::string_view s, std::string_view item) {
        return s == "storageserver.plugins.p" && item == "allowed";
      });
}

struct ValidateCase {
  const char* text;
  const char* error;  // nullptr: valid
};

class ConfigValidation : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ConfigValidation, AcceptsOrNamesTheFirstOffence) {
  Config config = get_config_from_string(GetParam().text);
  if (GetParam().error == nullptr) {
    EXPECT_NO_THROW(validate_config("/n/merva.cfg", config, node_and_plugins()));
    // Valid cases stop here, because the block below fails unless an exception is thrown.
    return;
  }
  try {
    validate_config("/n/merva.cfg", config, node_and_plugins());
    FAIL() << "accepted: " << GetParam().text;
  } catch (const UnknownConfigError& e) {
    // The whole message is compared, which pins the file name, the section and the option it
    // reports.
    EXPECT_EQ(std::string(e.what()), GetParam().error);
  }
}

// With both [client] and [other] unknown, the message names [client], the earlier one. Option
// names are folded before the check, so NickName passes against "nickname", but [Node] is not
// [node]. A default counts in each section, so the unknown "extra" is reported under [node].
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigValidation,
    ::testing::Values(
        ValidateCase{"[node]\nNickname = x\nWEB.port = 1\n", nullptr},
        ValidateCase{"[storageserver.plugins.p]\nallowed = 1\n", nullptr},
        ValidateCase{"[storageserver.plugins.p]\nother = 1\n",
                     "'/n/merva.cfg' section [storageserver.plugins.p] contains unknown option "
                     "'other'"},
        ValidateCase{"[storageserver.plugins.q]\nallowed = 1\n",
                     "'/n/merva.cfg' section [storageserver.plugins.q] contains unknown option "
                     "'allowed'"},
        ValidateCase{"[node]\nnickname = x\n[client]\n[other]\n",
                     "'/n/merva.cfg' contains unknown section [client]"},
        ValidateCase{"[Node]\n", "'/n/merva.cfg' contains unknown section [Node]"},
        ValidateCase{"[node]\nNickName = x\ntub.port = 0\n",
                     "'/n/merva.cfg' section [node] contains unknown option 'tub.port'"},
        ValidateCase{"[DEFAULT]\nextra = 1\n[node]\n",
                     "'/n/merva.cfg' section [node] contains unknown option 'extra'"}));

TEST(ValidConfigurationTest, UpdateReplacesASectionsOptionsAndCombinesPredicates) {
  ValidConfiguration a({{"s", {"a"}}, {"t", {"x"}}});
  ValidConfiguration b({{"s", {"b"}}}, [](std::string_view s) { return s == "extra"; });
  // For a section in both tables, the options of b replace those of a and are not merged, so "a"
  // is no longer valid in s. Section t, which b does not mention, is kept.
  ValidConfiguration both = a.update(b);
  EXPECT_TRUE(both.is_valid_item("s", "b"));
  EXPECT_FALSE(both.is_valid_item("s", "a"));
  EXPECT_TRUE(both.is_valid_item("t", "x"));
  EXPECT_TRUE(both.is_valid_section("extra"));
  // A predicate that accepts a section says nothing of its items, so any option in [extra] is
  // still refused.
  EXPECT_FALSE(both.is_valid_item("extra", "x"));
  // Neither input changed.
  EXPECT_TRUE(a.is_valid_item("s", "a"));
  EXPECT_FALSE(a.is_valid_section("extra"));
}

TEST(ValidConfigurationTest, EverythingAndNothing) {
  Config config = get_config_from_string("[anything]\nat = all\n");
  EXPECT_NO_THROW(validate_config("<string>", config, ValidConfiguration::everything()));
  try {
    validate_config("<string>", config, ValidConfiguration::nothing());
    FAIL();
  } catch (const UnknownConfigError& e) {
    EXPECT_STREQ(e.what(), "'<string>' contains unknown section [anything]");
  }
  // A configuration without sections has nothing to refuse, so it passes even where nothing is
  // allowed.
  EXPECT_NO_THROW(
      validate_config("<string>", get_config_from_string(""), ValidConfiguration::nothing()));
}

TEST(SetConfig, CreatesTheSectionAndReadsBack) {
  Config config;
  set_config(config, "node", "Nickname", "alice # not a comment");
  EXPECT_THAT(config.sections(), ElementsAre("node"));
  EXPECT_EQ(config.get("node", "nickname"), "alice # not a comment");
  // Nickname and nickname fold to one option, so this replaces the first value and adds no second
  // entry.
  set_config(config, "node", "nickname", "bob");
  EXPECT_THAT(config.options("node"), ElementsAre("nickname"));
}

// A value must read back exactly as it was given, which no percent value here does. "50%" cannot
// be expanded, "50%%" comes back shorter, and "%(b)s" comes back as "1". The exception type tells
// a failed expansion from a changed value.
TEST(SetConfig, PercentValuesFail) {
  Config config = get_config_from_string("[s]\nb = 1\n");
  EXPECT_THROW(set_config(config, "s", "a", "50%"), InterpolationError);
  EXPECT_THROW(set_config(config, "s", "a", "50%%"), AssertionError);  // reads back "50%"
  EXPECT_THROW(set_config(config, "s", "a", "%(b)s"), AssertionError);
  EXPECT_THROW(set_config(config, "s", "a", "%(nope)s"), InterpolationError);
  EXPECT_THROW(set_config(config, "DEFAULT", "a", "1"), std::invalid_argument);
}

TEST(CopyConfig, ReadsBackTheSameValuesIndependently) {
  Config old =
      get_config_from_string("[DEFAULT]\nroot = /r\n[s]\nshare = 50%%\npath = %(root)s/x\n[t]\n");
  Config copy = copy_config(old);
  EXPECT_EQ(copy.sections(), old.sections());
  EXPECT_EQ(copy.items("s"), old.items("s"));
  // The percent sign survives the copy, although set_config refuses both "50%" and "50%%".
  EXPECT_EQ(copy.get("s", "share"), "50%");
  EXPECT_EQ(copy.get("t", "root"), "/r");  // the defaults became plain options
  // Changing the copy must leave the original's path as it was, reference and all.
  set_config(copy, "s", "path", "/elsewhere");
  EXPECT_EQ(old.get("s", "path"), "/r/x");
}

TEST(WriteConfig, WritesTheWritersFormThroughASibling) {
  tests::TempDir dir;
  std::string path = dir / "sub/dir/merva.cfg";
  Config config = get_config_from_string(
      "# a comment\n[node]\nNickName = alice\n; another\nmulti = one\n  two\n[client]\n"
      "share = 50%%\n");
  write_config(path, config);
  // Comments are lost, names come out in lower case, and a continuation line is written with a
  // leading tab so that it parses as one again. Percent signs stay doubled, because the unexpanded
  // text is written; a single one would fail on the next read.
  EXPECT_EQ(to_text(read(path)),
            "[node]\nnickname = alice\nmulti = one\n\ttwo\n\n[client]\nshare = 50%%\n\n");
  Config back = get_config(path);
  EXPECT_EQ(back.items("node"), config.items("node"));
  EXPECT_EQ(back.get("client", "share"), "50%");
  // Only the target is left in the directory.
  std::vector<std::string> names;
  // A sibling file that was not renamed over the target or removed would show up here as a second
  // name.
  for (const auto& entry : std::filesystem::directory_iterator(dir / "sub/dir")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, ElementsAre("merva.cfg"));
}

TEST(WriteConfig, KeepsTheDefaultsSection) {
  tests::TempDir dir;
  Config config = get_config_from_string("[s]\na = %(d)s\n[DEFAULT]\nd = 1\n");
  write_config(dir / "merva.cfg", config);
  // The defaults are written first, although the input has them last, and the reference stays a
  // reference. Had only [s] been written, reading a back would fail on the missing option d.
  EXPECT_EQ(to_text(read(dir / "merva.cfg")), "[DEFAULT]\nd = 1\n\n[s]\na = %(d)s\n\n");
  EXPECT_EQ(get_config(dir / "merva.cfg").get("s", "a"), "1");
}

}  // namespace
}  // namespace merva::util
