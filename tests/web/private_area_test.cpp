// The private area's guard: the Authorization scheme and token, the
// challenge of a refusal, and a token that changes between requests.
#include "node/web/private_area.hpp"

#include <gtest/gtest.h>

namespace merva::web {
namespace {

TEST(PrivateArea, AuthorizationValues) {
  EXPECT_EQ(proposed_token("merva-nusk abc"), "abc");
  EXPECT_EQ(proposed_token("MERVA-NUSK abc def"), "abc def");  // further blanks kept
  EXPECT_EQ(proposed_token("merva-nusk "), "");
  EXPECT_EQ(proposed_token("Basic abc"), std::nullopt);
  EXPECT_EQ(proposed_token("merva-nusk"), std::nullopt);
}

Response fetch(const std::shared_ptr<Resource>& root, const std::string& target,
               std::optional<std::string> authorization) {
  Request req;
  req.method = "GET";
  req.uri = target;
  if (authorization) req.headers.emplace_back("Authorization", *authorization);
  req.parse_target();
  Response response;
  traverse(root, req).add_callback([&](const Response& r) { response = r; });
  return response;
}

TEST(PrivateArea, TheGuardReadsTheTokenForEveryRequest) {
  std::string token = "first-token";
  auto root = std::make_shared<NoResource>();
  root->put_child("private", create_private_tree([&token] { return to_bytes(token + "\n"); }));
  for (std::optional<std::string> bad :
       {std::optional<std::string>(), std::optional<std::string>("merva-nusk wrong"),
        std::optional<std::string>("merva-nusk "), std::optional<std::string>("Other first-token")}) {
    Response refused = fetch(root, "/private/logs/v1", bad);
    EXPECT_EQ(refused.status, 401u) << bad.value_or("(none)");
    EXPECT_EQ(refused.header("WWW-Authenticate"), "merva-nusk realm=\"merva-nusk\"");
  }
  EXPECT_EQ(fetch(root, "/private/logs/v1", "merva-nusk first-token").status, 426u);
  EXPECT_EQ(fetch(root, "/private/logs/nothing", "merva-nusk first-token").status, 404u);
  token = "second-token";  // the node restarted
  EXPECT_EQ(fetch(root, "/private/logs/v1", "merva-nusk first-token").status, 401u);
  EXPECT_EQ(fetch(root, "/private/logs/v1", "merva-nusk second-token").status, 426u);
}

}  // namespace
}  // namespace merva::web
