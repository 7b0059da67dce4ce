// Arguments, links, failures, ranges and formatters of the gateway.
#include "node/web/common.hpp"

#include <gtest/gtest.h>

#include "node/core/errors.hpp"
#include "node/util/endpoint_description.hpp"
#include "node/web/filenode.hpp"
#include "node/web/server.hpp"

namespace merva::web {
namespace {

// Calls the gateway's helpers directly, with no node or socket behind them. Where a helper reads a
// request, the test fills in a Request by hand, and parse_target has to run after each change of
// uri before the arguments are looked up. Refusals arrive as a WebError whose code is the HTTP
// status. This helper turns one into a number, with 0 for a call that returned, and lets other
// exceptions through to fail the test; tests that also need the text catch the error themselves.
unsigned web_error_code(const std::function<void()>& f) {
  try {
    f();
  } catch (const WebError& e) {
    return e.code();
  }
  return 0;
}

// The form field is put in place directly, so only the lookup order is tested: get_arg stops at
// the query's "a", while get_args goes on to the form's "b".
TEST(Arguments, QueryValuesComeBeforeFormFields) {
  Request req;
  req.uri = "/x?name=a";
  req.parse_target();
  req.fields = FormFields{{"name", FormField{"b", {}, {}}}};
  EXPECT_EQ(get_arg(req, "name"), "a");
  EXPECT_EQ(get_args(req, "name"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(get_arg(req, "other", "dflt"), "dflt");
}

// The name is passed as raw bytes, and _charset in the query says how to read them. Byte E9 is a
// whole letter in Latin-1 and comes back as the UTF-8 pair C3 A9; without _charset the same byte
// is malformed UTF-8 and is refused. An unsupported charset is refused even for a plain ASCII
// name.
TEST(Arguments, NamesAreDecodedWithTheirCharset) {
  struct Case {
    std::string query;
    std::string name;
    std::string text;  // empty: refused with 400
  };
  const std::vector<Case> cases = {
      {"", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"_charset=UTF-8", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"_charset=latin-1", "caf\xe9", "caf\xc3\xa9"},
      {"_charset=ISO-8859-1", "abc", "abc"},
      {"", "caf\xe9", ""},
      {"_charset=koi8-r", "abc", ""},
  };
  for (const Case& c : cases) {
    Request req;
    req.uri = "/uri/x?" + c.query;
    req.parse_target();
    // ADD_FAILURE is reached only when the call returned; unlike FAIL it lets the remaining cases
    // run.
    if (c.text.empty()) {
      try {
        decode_name_arg(req, c.name);
        ADD_FAILURE() << c.query << " " << c.name;
      } catch (const WebError& e) {
        EXPECT_EQ(e.code(), 400u);
      }
    } else {
      EXPECT_EQ(decode_name_arg(req, c.name), c.text) << c.query;
    }
  }
}

TEST(Arguments, BooleansFormatsAndReplace) {
  EXPECT_TRUE(boolean_of_arg("TRUE"));
  EXPECT_TRUE(boolean_of_arg("On"));
  EXPECT_FALSE(boolean_of_arg("0"));
  try {
    boolean_of_arg("yes");
    FAIL();
  } catch (const WebError& e) {
    EXPECT_EQ(e.code(), 400u);
    EXPECT_EQ(e.text(), "invalid boolean argument: 'yes'");
  }
  EXPECT_EQ(parse_replace_arg("Only-Files"), Overwrite::only_files);
  Request req;
  req.uri = "/uri?format=mdmf";
  req.parse_target();
  EXPECT_EQ(get_format(req), "MDMF");
  // The Request is reused, so this result also shows that parsing again drops the earlier
  // format=mdmf, which would otherwise still give MDMF.
  req.uri = "/uri?mutable=true";
  req.parse_target();
  EXPECT_EQ(get_format(req), "SDMF");
  req.uri = "/uri?format=xyz";
  req.parse_target();
  EXPECT_EQ(web_error_code([&] { get_format(req); }), 400u);
}

TEST(Links, OnlyLinksOnTheGatewayItselfAreAccepted) {
  for (const char* ok : {"/uri/URI%3ACHK%3Ax", "../uri/x", "uri/x?t=info", "#frag"}) {
    EXPECT_EQ(checked_local_link(ok), ok);
  }
  // Each of these can lead a browser elsewhere or alter the response: a scheme in any letter case,
  // a double slash that starts a host, a backslash that browsers read as a slash, a colon before
  // the first slash, which makes "a" a scheme, and a line break that would start a new header.
  for (const char* bad : {"http://evil.example/", "//evil.example/x", "javascript:alert(1)",
                          "/\\evil.example", "HTTPS:x", "a:b/../x", "/ok\r\nSet-Cookie: x"}) {
    EXPECT_EQ(web_error_code([&] { checked_local_link(bad); }), 400u) << bad;
  }
  Request req;
  req.uri = "/uri?t=upload";
  // The absolute link takes its host and port from this header, not from the gateway's own
  // configuration.
  req.headers = {{"Host", "127.0.0.1:3456"}};
  req.parse_target();
  EXPECT_EQ(url_for_string(req, "/uri/x"), "http://127.0.0.1:3456/uri/x");
}

TEST(Failures, MappedStatusesAndTexts) {
  // The generic parameter keeps the concrete exception type, which make_exception_ptr copies. The
  // second half of the result is the status, and it stays empty for an exception that has no
  // mapping.
  auto code_of = [](auto e) { return humanize_exception(std::make_exception_ptr(e)).second; };
  EXPECT_EQ(code_of(ExistingChildError()), 409u);
  EXPECT_EQ(code_of(NoSuchChildError("x")), 404u);
  EXPECT_EQ(humanize_exception(std::make_exception_ptr(NoSuchChildError("x"))).first,
            "No such child: x");
  EXPECT_EQ(code_of(NotEnoughSharesError("few")), 410u);
  EXPECT_EQ(code_of(WebError("x", 409)), 409u);
  EXPECT_EQ(code_of(std::runtime_error("boom")), std::nullopt);

  // Two things differ between the requests: the unmapped exception becomes a 500 in an HTML page,
  // while the WebError keeps its own 409 and its bare text for a client that asks for JSON.
  Request browser;
  browser.headers = {{"Accept", "text/html"}};
  Response page = render_failure(browser, std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_EQ(page.status, 500u);
  EXPECT_NE(page.body.find("<title>Exception</title>"), std::string::npos);
  Request api;
  api.headers = {{"Accept", "application/json"}};
  Response plain = render_failure(api, std::make_exception_ptr(WebError("x", 409)));
  EXPECT_EQ(plain.status, 409u);
  EXPECT_EQ(plain.header("content-type"), "text/plain;charset=utf-8");
  EXPECT_EQ(plain.body, "x");
}

TEST(Ranges, FirstRangeOfAWellFormedHeader) {
  auto r = parse_range_header("bytes=0-9");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 0u);
  EXPECT_EQ(r->last, 9u);
  EXPECT_EQ(parse_range_header("bytes=-10")->suffix_length, 10u);
  // An open end leaves last unset, since the file size is not known while parsing.
  EXPECT_FALSE(parse_range_header("bytes=200-")->last);
  EXPECT_EQ(parse_range_header("bytes=0-1,5-6")->last, 1u);
  // A malformed header gives an empty result, not an exception, so a caller can treat it as
  // absent.
  EXPECT_FALSE(parse_range_header("bytes=5-2"));
  EXPECT_FALSE(parse_range_header("items=0-1"));
  EXPECT_FALSE(parse_range_header("bytes=x-1"));
}

TEST(Ranges, SelectedBytesLieInsideTheFile) {
  using Selected = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case {
    const char* header;
    std::uint64_t size;
    // First and last byte, both inclusive: the last 10 bytes of 100 are 90 to 99, and an end of
    // 200 is cut to 99.
    Selected selected;  // none with `refused` false: the header is ignored
    bool refused;
  } cases[] = {
      {"bytes=0-9", 100, std::pair{0, 9}, false},
      {"bytes=90-200", 100, std::pair{90, 99}, false},
      {"bytes=-10", 100, std::pair{90, 99}, false},
      {"bytes=-1000", 100, std::pair{0, 99}, false},
      {"bytes=200-", 100, std::nullopt, true},
      {"bytes=100-100", 100, std::nullopt, true},
      // An empty suffix selects nothing, so no Content-Range can name it.
      {"bytes=-0", 100, std::nullopt, true},
      // An empty file has no bytes to select: the whole (empty) file is sent.
      {"bytes=0-", 0, std::nullopt, false},
      {"bytes=-5", 0, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Every header here has to parse, as value() throws otherwise. Even "bytes=-0" is well formed
    // and is refused only once it is held against a size.
    ByteRange range = parse_range_header(c.header).value();
    try {
      EXPECT_EQ(selected_bytes(range, c.size), c.selected) << c.header << " of " << c.size;
      // Needed besides the comparison: a refused case also has no selected range, so a call that
      // wrongly returned nullopt would pass the line above.
      EXPECT_FALSE(c.refused) << c.header << " of " << c.size;
    } catch (const WebError& e) {
      EXPECT_TRUE(c.refused) << c.header << " of " << c.size;
      EXPECT_EQ(e.code(), 416u);
    }
  }
}

TEST(ContentDisposition, NamesCannotBreakOutOfTheHeader) {
  EXPECT_EQ(content_disposition_attachment("a.txt"), "attachment; filename=\"a.txt\"");
  // Quotes and backslashes get a backslash in front, line breaks are dropped so the value stays
  // one header line, and a name beyond ASCII is repeated percent-encoded in filename*.
  EXPECT_EQ(content_disposition_attachment("a\"b\\c"), "attachment; filename=\"a\\\"b\\\\c\"");
  EXPECT_EQ(content_disposition_attachment("x\r\nSet-Cookie: y"),
            "attachment; filename=\"xSet-Cookie: y\"");
  EXPECT_EQ(content_disposition_attachment("\xc3\xa9.txt"),
            "attachment; filename=\"\xc3\xa9.txt\"; filename*=UTF-8''%C3%A9.txt");
}

TEST(Endpoints, WebPortsAndTheHostOfNodeUrl) {
  using util::parse_listen_endpoint;
  EXPECT_EQ(parse_listen_endpoint("3456", "web.port").port, 3456);
  EXPECT_EQ(parse_listen_endpoint("3456", "web.port").interface, "");
  util::ListenEndpoint e = parse_listen_endpoint("tcp:0:interface=127.0.0.1:backlog=5", "web.port");
  EXPECT_EQ(e.port, 0);
  EXPECT_EQ(e.interface, "127.0.0.1");
  // Colons separate the fields of an endpoint, so those of an IPv6 address have to be escaped with
  // a backslash, doubled here for the C++ literal.
  EXPECT_EQ(parse_listen_endpoint("tcp:80:interface=\\:\\:1", "web.port").interface, "::1");
  for (const char* bad : {"ssl:443", "tcp:99999", "tcp:", "tcp:80:8080", "tcp:80:interface=nowhere",
                          "tcp:80:mode=0600", "tcp:-1"}) {
    EXPECT_THROW(parse_listen_endpoint(bad, "web.port"), std::invalid_argument) << bad;
  }
  try {
    // The second argument is only a label: it opens the error text and tells which setting was
    // wrong.
    parse_listen_endpoint("ssl:443", "[sftpd]port");
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "[sftpd]port 'ssl:443': only tcp endpoints are served");
  }
  // An empty or wildcard address is fit for listening but not for a URL, so loopback stands in for
  // it. An IPv6 address needs brackets to keep its colons apart from the port.
  EXPECT_EQ(url_host_for(""), "127.0.0.1");
  EXPECT_EQ(url_host_for("0.0.0.0"), "127.0.0.1");
  EXPECT_EQ(url_host_for("::"), "127.0.0.1");
  EXPECT_EQ(url_host_for("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(url_host_for("10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(url_host_for("::1"), "[::1]");
}

TEST(Formatters, SizesTimesAndRates) {
  // The unit changes above 1000, not at it, and steps are decimal: 2500000 / 1000000 gives 2.50.
  EXPECT_EQ(abbreviate_size(1000), "1000B");
  EXPECT_EQ(abbreviate_size(1001), "1.0kB");
  EXPECT_EQ(abbreviate_size(2500000), "2.50MB");
  EXPECT_EQ(abbreviate_time(0.0005), "500us");
  EXPECT_EQ(abbreviate_time(0.05), "50ms");
  EXPECT_EQ(abbreviate_time(2), "2.00s");
  EXPECT_EQ(abbreviate_rate(1500), "1.5kBps");
  // No time elapsed means no rate, rather than a division by zero.
  EXPECT_EQ(compute_rate(10, 0), std::nullopt);
  EXPECT_EQ(plural(1), "");
  EXPECT_EQ(plural(2), "s");
  Request req;
  req.uri = "/a/b/c/d";
  req.parse_target();
  // One ".." for each of the four path segments.
  EXPECT_EQ(get_root(req), "../../../..");
}

}  // namespace
}  // namespace merva::web
