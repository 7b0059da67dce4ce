// Query parsing, percent-encoding and the censoring of caps in the access log.
#include "node/web/request.hpp"

#include <gtest/gtest.h>

#include "node/web/server.hpp"

namespace merva::web {
namespace {

TEST(QueryArgs, SplitsAtAmpersandAndSemicolonAndDropsItemsWithoutEquals) {
  QueryArgs args = parse_query_args("a=1&a=2&c=;b&d=x+y%21");
  ASSERT_NE(args.find("a"), nullptr);
  EXPECT_EQ(*args.find("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(*args.find("c"), (std::vector<std::string>{""}));
  EXPECT_EQ(args.find("b"), nullptr);
  EXPECT_EQ(*args.find("d"), (std::vector<std::string>{"x y!"}));
  EXPECT_EQ(args.items().front().first, "a");
}

// A form body may be a megabyte of distinct names; each is looked up once,
// never against every name before it (which would hold the loop thread for
// minutes).
TEST(QueryArgs, AMegabyteOfDistinctNamesParses) {
  std::string query;
  std::size_t n = 0;
  while (query.size() < 1048576) query += "n" + std::to_string(n++) + "=&";
  QueryArgs args = parse_query_args(query);
  ASSERT_EQ(args.items().size(), n);
  EXPECT_EQ(args.items().back().first, "n" + std::to_string(n - 1));
  ASSERT_NE(args.find("n" + std::to_string(n / 2)), nullptr);
  EXPECT_EQ(args.find("n" + std::to_string(n)), nullptr);
}

TEST(Censor, ReplacesCapBearingValuesAndReencodesTheRest) {
  struct Case {
    const char* query;
    const char* logged;
  } cases[] = {
      {"t=upload&uri=URI:CHK:abc", "t=upload&uri=[CENSORED]"},
      {"t", "t="},
      {"private-key=secret&x=a b", "private-key=[CENSORED]&x=a+b"},
      {"to_dir=URI%3ADIR2%3Axyz", "to_dir=[CENSORED]"},
      {"when_done=/uri/URI:CHK:x&return_to=../uri/URI:DIR2:y",
       "when_done=[CENSORED]&return_to=[CENSORED]"},
      {"name=%C3%A9", "name=%C3%A9"},
      // ";" separates arguments as "&" does, so a cap after it is censored too.
      {"t=json;uri=URI:CHK:abc", "t=json;uri=[CENSORED]"},
      {"a=1;b;private-key=k&c=%3B", "a=1;b=;private-key=[CENSORED]&c=%3B"},
  };
  for (const auto& c : cases) EXPECT_EQ(censor(c.query), c.logged) << c.query;
}

TEST(Censor, HidesCapsInEveryPathThatRoutesToACapHandler) {
  struct Case {
    const char* target;
    const char* logged;
  } cases[] = {
      {"/uri/URI:DIR2:abc:def?t=json", "/uri/[CENSORED]?t=json"},
      {"/uri/URI%3ADIR2%3Aabc/sub", "/uri/[CENSORED]"},
      {"//uri/URI:CHK:a:b:3:10:100", "/uri/[CENSORED]"},
      {"/%75ri/URI:CHK:a", "/uri/[CENSORED]"},
      {"/cap/URI:CHK:a", "/cap/[CENSORED]"},
      {"/file/URI:LIT:abc/name.txt", "/file/[CENSORED]"},
      {"/named/URI:LIT:abc/x", "/named/[CENSORED]"},
      {"/uri", "/uri"},
      {"/uri?uri=URI:CHK:a&t=json", "/uri?uri=[CENSORED]&t=json"},
      {"/status", "/status"},
  };
  for (const auto& c : cases) EXPECT_EQ(censored_target(c.target), c.logged) << c.target;
}

TEST(AccessLog, LineHasTheFixedFieldsAndADashWithoutBody) {
  EXPECT_EQ(access_log_line("127.0.0.1", "GET", "/uri/URI:DIR2:a:b?t=json", 200, 512),
            "web: 127.0.0.1 GET /uri/[CENSORED]?t=json 200 512");
  EXPECT_EQ(access_log_line("127.0.0.1", "HEAD", "/", 200, 0), "web: 127.0.0.1 HEAD / 200 -");
}

}  // namespace
}  // namespace merva::web
