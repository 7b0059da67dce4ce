// The more-info page; see more_info.hpp.
#include "node/web/more_info.hpp"

#include "node/core/errors.hpp"
#include "node/dirnode/dirnode.hpp"
#include "node/mutable/common.hpp"
#include "node/util/base32.hpp"
#include "node/util/hashutil.hpp"
#include "node/web/template.hpp"

namespace merva::web {

namespace {

using html::element;
using html::Node;

// An absent cap becomes the empty string, which text_or_nothing in render_HTML takes as the sign
// to blank the tag.
std::string text_of(const std::optional<Bytes>& cap) { return cap ? to_text(*cap) : std::string(); }

std::string verifycap_text(const IFilesystemNode& node) {
  auto verifycap = node.get_verify_cap();
  return verifycap ? to_text(verifycap->to_string()) : std::string();
}

// The order of the tests matters: a file without a storage index is named a LIT file before its
// mutability is looked at, and what is neither directory nor file ends as "unknown". The result is
// used in the heading as well as the type field.
std::string kind_text(const IFilesystemNode& node) {
  if (dynamic_cast<const IDirectoryNode*>(&node)) {
    return node.is_mutable() ? "directory" : "immutable directory";
  }
  if (dynamic_cast<const IFileNode*>(&node)) {
    if (!node.get_storage_index()) return "immutable LIT file";
    if (const auto* mutable_file = dynamic_cast<const IMutableFileNode*>(&node)) {
      return mutable_file->get_version() == MDMF_VERSION ? "mutable file (mdmf)"
                                                         : "mutable file (sdmf)";
    }
    return "immutable file";
  }
  return "unknown";
}

// The file that holds a directory's contents, or the node itself.
NodePtr file_of(const NodePtr& node) {
  // The cast is to the concrete DirectoryNode, since get_filenode is called on that class. For a
  // file or an unknown node the cast gives null and the node itself comes back.
  if (auto directory = std::dynamic_pointer_cast<dirnode::DirectoryNode>(node)) {
    return directory->get_filenode();
  }
  return node;
}

// The current size as text; "?" when it is not known or the file cannot be
// recovered. Any other failure fails the page.
Deferred<std::string> size_text(NodePtr node) {
  // `node` is taken by value, so the coroutine keeps the node alive while it waits. The three
  // empty handlers fall through to the "?" at the end; other exceptions travel on to render_HTML.
  try {
    Deferred<std::optional<std::uint64_t>> sized = node->get_current_size();
    std::optional<std::uint64_t> size = co_await std::move(sized);
    co_return size ? std::to_string(*size) : "?";
  } catch (const mutable_::UnrecoverableFileError&) {
  } catch (const NotEnoughSharesError&) {
  } catch (const NoSharesError&) {
  }
  co_return "?";
}

// ".." once per segment of the request path but the last: from the page
// back to the gateway's root.
std::string root_link(const Request& req) {
  std::size_t segments = path_segments(req.path).size();
  std::string link = "..";
  // Three segments run the loop once and give "../.."; two or fewer skip it and leave "..", so the
  // link is never empty and can be put in front of "/uri/..." as it is.
  for (std::size_t i = 2; i < segments; ++i) link += "/..";
  return link;
}

using html::hidden;

// Without a value the attribute is left out, and a browser then sends "on" for a ticked box:
// verify=on, but output=JSON where a value is given. An unticked box is not sent at all.
Node checkbox(std::string label, std::string name, std::string value = "") {
  std::vector<std::pair<std::string, std::string>> attributes{{"type", "checkbox"},
                                                              {"name", std::move(name)}};
  if (!value.empty()) attributes.emplace_back("value", std::move(value));
  return element("div", {}, {html::text(label), element("input", std::move(attributes))});
}

Node submit(std::string value) {
  return element("input", {{"type", "submit"}, {"value", std::move(value)}});
}

// The legend comes first, then the fields in the order given. The multipart encoding is needed for
// file inputs, whose contents a browser would not send otherwise; it is used for the other forms
// too.
Node form(std::string action, std::string legend, std::vector<Node> fields) {
  std::vector<Node> children{
      element("legend", {{"class", "freeform-form-label"}}, {html::text(legend)})};
  for (Node& field : fields) children.push_back(std::move(field));
  return element(
      "form",
      {{"action", std::move(action)}, {"method", "post"}, {"enctype", "multipart/form-data"}},
      {element("fieldset", {}, std::move(children))});
}

// A new random handle on each call, so the four deep operations on one page get different handles,
// and loading the page again gives new ones.
std::string fresh_ophandle() { return to_text(util::b2a(util::random_key())); }

}  // namespace

Deferred<Response> render_more_info(Request& req, NodePtr node) {
  auto page = std::make_shared<MoreInfo>(std::move(node));
  Deferred<Response> rendered = page->render(req);
  // Waiting here, instead of returning the Deferred, keeps `page` in the coroutine's frame until
  // the response is done; a plain return would release the page while it may still be rendering.
  // `req` is a reference and must last as long.
  co_return co_await std::move(rendered);
}

// "INFO" and "HTML" name the same page; nullopt reports other formats as not handled.
std::optional<Deferred<Response>> MoreInfo::render_format(const std::string& format, Request& req) {
  if (format == "HTML" || format == "INFO") return render_HTML(req);
  return std::nullopt;
}

Deferred<Response> MoreInfo::render_HTML(Request& req) {
  // Whatever is needed of `node_` and `req` is copied into locals before the co_await below, so
  // the code after it touches neither. Keep that order when adding fields.
  NodePtr node = node_;
  NodePtr file = file_of(node);
  const bool is_directory = std::dynamic_pointer_cast<IDirectoryNode>(node) != nullptr;
  const bool is_file = std::dynamic_pointer_cast<IFileNode>(node) != nullptr;
  const std::string kind = kind_text(*node);
  const std::optional<Bytes> si = node->get_storage_index();
  const std::string si_text = si ? to_text(util::b2a(*si)) : std::string();
  std::string heading = "More Info for " + kind;
  // The heading carries the first 6 characters of the base32 storage index, as in "More Info for
  // immutable file (SI=abcdef)"; without an index the bracket is left out.
  if (si) heading += " (SI=" + si_text.substr(0, 6) + ")";
  const std::string root = root_link(req);
  // Quoted because the cap becomes a single path segment in the links below.
  const std::string quoted_cap = url_quote(text_of(node->get_uri()));
  const std::string own_path = req.path;

  Deferred<std::string> sized = size_text(node);
  // Awaited before the template is set up, because the renderers are plain functions that cannot
  // wait and need the finished text.
  const std::string size = co_await std::move(sized);

  TemplateElement page("info.xhtml");
  for (const char* name : {"title", "header"}) {
    page.add_renderer(name, [heading](pugi::xml_node tag) { fill(tag, heading); });
  }
  page.add_renderer("type", [kind](pugi::xml_node tag) { fill(tag, kind); });
  page.add_renderer("si", [si_text](pugi::xml_node tag) {
    if (si_text.empty()) return replace_with(tag, std::string("None"));
    fill(tag, si_text);
  });
  page.add_renderer("size", [size](pugi::xml_node tag) { fill(tag, size); });

  // Registers a renderer that shows a text, or puts an empty text in place of the tag when there
  // is nothing to show. `page` is captured by reference here, but the renderer itself holds a copy
  // of the text.
  auto text_or_nothing = [&page](std::string name, std::string text) {
    page.add_renderer(std::move(name), [text](pugi::xml_node tag) {
      if (text.empty()) return replace_with(tag, std::string());
      fill(tag, text);
    });
  };
  // For a directory opened read-only get_uri gives no write cap, hence the test before it is shown
  // under this name.
  text_or_nothing("directory_writecap",
                  is_directory && !node->is_readonly() ? text_of(node->get_uri()) : "");
  text_or_nothing("directory_readcap", is_directory ? text_of(node->get_readonly_uri()) : "");
  text_or_nothing("directory_verifycap", is_directory ? verifycap_text(*node) : "");
  // For a directory `file` is the file that holds its contents, so the file caps are shown next to
  // the directory's own. An unknown node has `file` equal to itself and gets these fields blanked.
  const bool has_file = is_directory || is_file;
  text_or_nothing("file_writecap", has_file ? text_of(file->get_write_uri()) : "");
  text_or_nothing("file_readcap", has_file ? text_of(file->get_readonly_uri()) : "");
  text_or_nothing("file_verifycap", has_file ? verifycap_text(*file) : "");

  // For a directory this leads to the file behind it, not to a listing. The last segment, raw.txt,
  // names the download. The target is built for unknown nodes too, but the renderer then drops the
  // link.
  std::string raw_target =
      root + "/file/" + url_quote(text_of(file->get_uri())) + "/@@named=/raw.txt";
  page.add_renderer("raw_link", [has_file, raw_target](pugi::xml_node tag) {
    if (!has_file) return replace_with(tag, std::string());
    fill(tag, std::vector<Node>{html::text("Raw data as "),
                                element("a", {{"href", raw_target}}, {html::text("text/plain")})});
  });

  // A shown tag is left just as the template has it; a hidden one gives way to an empty text.
  auto shown_when = [&page](std::string name, bool shown) {
    page.add_renderer(std::move(name), [shown](pugi::xml_node tag) {
      if (!shown) replace_with(tag, std::string());
    });
  };
  shown_when("is_checkable", si.has_value());
  // Needs a cap that can write: a mutable file reached through its read-only cap counts as not
  // shown.
  shown_when("is_mutable_file", is_file && node->is_mutable() && !node->is_readonly());
  shown_when("is_directory", is_directory);

  // The forms are built whatever the kind of node. The renderer copies `content` into the vector
  // instead of moving it, so it can be called more than once.
  auto add_form = [&page](std::string name, Node content) {
    page.add_renderer(std::move(name), [content = std::move(content)](pugi::xml_node tag) {
      fill(tag, std::vector<Node>{content});
    });
  };
  // A directory is addressed with a trailing slash, a file without: with the root ".." the targets
  // are "../uri/<cap>/" and "../uri/<cap>".
  std::string check_target = root + "/uri/" + quoted_cap + (is_directory ? "/" : "");
  add_form("check_form",
           form(check_target, "Check on this object",
                {hidden("t", "check"), hidden("return_to", "."),
                 checkbox("Verify every bit? (EXPENSIVE):", "verify"),
                 checkbox("Repair any problems?: ", "repair"),
                 checkbox("Add/renew lease on all shares?: ", "add-lease"),
                 checkbox("Emit results in JSON format?: ", "output", "JSON"), submit("Check")}));
  // The input must keep the name "file": parse_form then treats the part as a file even when the
  // browser sends an empty file name.
  add_form("overwrite_form", form(root + "/uri/" + quoted_cap, "Overwrite",
                                  {hidden("t", "upload"),
                                   hidden("when_done", root + "/uri/" + quoted_cap + "?t=info"),
                                   html::text("Upload new contents: "),
                                   element("input", {{"type", "file"}, {"name", "file"}}),
                                   html::text(" "), submit("Replace Contents")}));
  // The deep operations post to the path this page was requested under, unlike the check form,
  // whose target is built from the cap.
  add_form("deep_check_form", form(own_path, "Run a deep-check operation (EXPENSIVE)",
                                   {hidden("t", "start-deep-check"), hidden("return_to", "."),
                                    checkbox("Verify every bit? (EVEN MORE EXPENSIVE):", "verify"),
                                    checkbox("Repair any problems?: ", "repair"),
                                    checkbox("Add/renew lease on all shares?: ", "add-lease"),
                                    checkbox("Emit results in JSON format?: ", "output", "JSON"),
                                    hidden("ophandle", fresh_ophandle()), submit("Deep-Check")}));
  add_form("deep_size_form", form(own_path, "Run a deep-size operation (EXPENSIVE)",
                                  {hidden("t", "start-deep-size"),
                                   hidden("ophandle", fresh_ophandle()), submit("Deep-Size")}));
  add_form("deep_stats_form", form(own_path, "Run a deep-stats operation (EXPENSIVE)",
                                   {hidden("t", "start-deep-stats"),
                                    hidden("ophandle", fresh_ophandle()), submit("Deep-Stats")}));
  // "html" is preselected, so the form sends an output format even if the user leaves the list
  // alone.
  add_form("manifest_form",
           form(own_path, "Run a manifest operation (EXPENSIVE)",
                {hidden("t", "start-manifest"), html::text("Output Format: "),
                 element("select", {{"name", "output"}},
                         {element("option", {{"value", "html"}, {"selected", "selected"}},
                                  {html::text("HTML")}),
                          element("option", {{"value", "text"}}, {html::text("text")}),
                          element("option", {{"value", "json"}}, {html::text("JSON")})}),
                 hidden("ophandle", fresh_ophandle()), submit("Manifest")}));
  co_return text_response(200, "text/html; charset=utf-8", page.render());
}

}  // namespace merva::web
