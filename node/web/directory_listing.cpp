// Directory JSON, listing page and rename form; see directory_listing.hpp.
#include "node/web/directory_listing.hpp"

#include "node/core/unknown.hpp"
#include "node/dirnode/blacklist.hpp"
#include "node/util/base32.hpp"
#include "node/util/jsonbytes.hpp"
#include "node/web/common.hpp"
#include "node/web/node_json.hpp"
#include "node/web/template.hpp"

namespace merva::web {

namespace {

using html::element;

// With no character exempted, a "/" inside a cap or child name is encoded as well: "a/b" becomes
// "a%2Fb" and stays one path segment of the link it is put in.
std::string fully_encoded(std::string_view text) { return url_quote(text, ""); }

// A node without a URI gives empty text instead of failing, so a listing can still show a row for
// it.
std::string cap_of(const IFilesystemNode& node) {
  return to_text(node.get_uri().value_or(Bytes{}));
}

// Mutability is tested first, so an immutable directory is not labelled read-only even if
// is_readonly() holds for it. render_directory_page compares the result with the literal "
// (modifiable)", so the two texts must change together.
std::string kind_suffix(const IDirectoryNode& node) {
  if (!node.is_mutable()) return " (immutable)";
  if (node.is_readonly()) return " (read-only)";
  return " (modifiable)";
}

// Metadata may hold times as floats or integers, and both come back as a double. A missing key and
// a value of another type give the same nullopt, which lets times_of move on to its next choice.
std::optional<double> number_at(const ValueMap& map, const char* key) {
  const Value* value = map.find(Value(key));
  if (!value) return std::nullopt;
  if (value->is_float()) return value->as_double();
  if (value->is_integer()) return static_cast<double>(value->as_int64());
  return std::nullopt;
}

// Builds up to two lines for the times cell. Each line prefers the time under the "merva" key and
// falls back separately to the plain one: metadata with linkcrtime and only a top-level mtime
// shows "lcr: ..." and then "m: ...".
std::vector<html::Node> times_of(const ValueMap& metadata) {
  ValueMap merva;
  // When "merva" is absent or not a map, the local map stays empty and both lookups below fall
  // through to ctime and mtime.
  if (const Value* sub = metadata.find(Value("merva")); sub && sub->is_map()) merva = sub->as_map();
  std::vector<html::Node> out;
  if (auto t = number_at(merva, "linkcrtime")) {
    out.push_back(html::text("lcr: " + render_time(*t)));
  } else if (auto c = number_at(metadata, "ctime")) {
    out.push_back(html::text("c: " + render_time(*c)));
  }
  std::optional<std::string> second;
  if (auto t = number_at(merva, "linkmotime")) {
    second = "lmo: " + render_time(*t);
  } else if (auto m = number_at(metadata, "mtime")) {
    second = "m: " + render_time(*m);
  }
  if (second) {
    // The break goes in just when a first line exists, so a lone modification time does not start
    // with a blank line.
    if (!out.empty()) out.push_back(element("br"));
    out.push_back(html::text(*second));
  }
  return out;
}

using html::hidden;

// The operation and child travel as the hidden fields `t` and `name`. The "." in when_done is
// relative, so after a request to the directory's URL, which ends in a slash, it leads back to the
// listing.
html::Node small_form(const std::string& action, const std::string& method, const std::string& t,
                      const std::string& name, const std::string& button) {
  std::vector<std::pair<std::string, std::string>> attributes{{"action", action},
                                                              {"method", method}};
  // A get form sends its fields in the query string, where an enctype has no effect, so the
  // attribute is set for post alone.
  if (method == "post") attributes.emplace_back("enctype", "multipart/form-data");
  return element("form", std::move(attributes),
                 {hidden("t", t), hidden("name", name), hidden("when_done", "."),
                  element("input", {{"type", "submit"}, {"value", button}})});
}

// Fills one row of the listing. The casts run from the most specific kind to the fallback, and
// each branch must set filename, type, size and info, because the unlink, rename and times slots
// are the ones set for every row.
Slots child_slots(const std::string& root, const std::string& dir_url, const IDirectoryNode& dir,
                  const std::string& name, const IFilesystemNode& target,
                  const ValueMap& metadata) {
  Slots slots;
  // Unlinking and renaming change the directory and not the child, so the directory's own rights
  // decide whether the buttons appear. A read-only child in a writeable directory can still be
  // unlinked.
  bool writeable = dir.is_mutable() && !dir.is_readonly();
  if (writeable) {
    slots["unlink"] =
        std::vector<html::Node>{small_form(dir_url, "post", "unlink", name, "unlink")};
    // This is a get, unlike unlink: the button changes nothing yet and opens the page of
    // render_rename_form with the child's name filled in.
    slots["rename"] =
        std::vector<html::Node>{small_form(dir_url, "get", "rename-form", name, "rename/relink")};
  } else {
    slots["unlink"] = std::string("-");
    slots["rename"] = std::string("-");
  }
  slots["times"] = times_of(metadata);
  std::string cap = cap_of(target);
  auto info_link = [](std::string href) {
    return std::vector<html::Node>{
        element("a", {{"href", std::move(href)}}, {html::text("More Info")})};
  };
  // This test has to stay ahead of the file test. Prohibited nodes are handled as files elsewhere,
  // and in the next branch they would get a download link instead of the struck-out name and the
  // reason.
  if (const auto* prohibited = dynamic_cast<const dirnode::ProhibitedNode*>(&target)) {
    slots["filename"] = std::vector<html::Node>{element("del", {}, {html::text(name)})};
    bool wraps_directory =
        dynamic_cast<const IDirectoryNode*>(prohibited->wrapped_node().get()) != nullptr;
    slots["type"] = std::string(wraps_directory ? "DIR-BLACKLISTED" : "BLACKLISTED");
    slots["size"] = std::string("-");
    slots["info"] = std::vector<html::Node>{html::text("Access Prohibited:"), element("br"),
                                            html::text(to_text(prohibited->reason()))};
  } else if (const auto* file = dynamic_cast<const IFileNode*>(&target)) {
    // The cap selects the file and the last segment gives the download its name, because
    // FileNodeDownloadHandler takes each further segment as the name. Both are fully encoded, so a
    // "/" in either cannot add a segment.
    std::string href = root + "/file/" + fully_encoded(cap) + "/@@named=/" + fully_encoded(name);
    slots["filename"] = std::vector<html::Node>{
        element("a", {{"href", href}, {"rel", "noreferrer"}}, {html::text(name)})};
    if (file->is_mutable()) {
      slots["type"] = std::string("SSK");
      // A mutable file's size comes from an up-to-date server map, as the file handler's JSON
      // shows. Fetching one for each row would slow the listing, so the size is left open.
      slots["size"] = std::string("?");
    } else {
      slots["type"] = std::string("FILE");
      slots["size"] = std::to_string(file->get_size().value_or(0));
    }
    slots["info"] = info_link(root + "/uri/" + fully_encoded(cap) + "?t=info");
  } else if (dynamic_cast<const IDirectoryNode*>(&target)) {
    // The trailing slash matters: relative references on the child's page, such as "." in
    // when_done, then resolve to that directory and not to /uri/.
    slots["filename"] = std::vector<html::Node>{
        element("a", {{"href", root + "/uri/" + url_quote(cap, "/") + "/"}}, {html::text(name)})};
    slots["type"] = std::string(!target.is_mutable()   ? "DIR-IMM"
                                : target.is_readonly() ? "DIR-RO"
                                                       : "DIR");
    slots["size"] = std::string("-");
    slots["info"] = info_link(root + "/uri/" + fully_encoded(cap) + "/?t=info");
  } else {
    // A node of unknown kind gets plain text without a link, since there is nothing known to open.
    slots["filename"] = name;
    const auto* unknown = dynamic_cast<const UnknownNode*>(&target);
    // A write cap decides first. Without one, a child counts as immutable if the directory holding
    // it is immutable or if the node itself claims to be; what remains is shown as read-only.
    if (target.get_write_uri()) {
      slots["type"] = std::string("?");
    } else if (!dir.is_mutable() || (unknown && unknown->is_alleged_immutable())) {
      slots["type"] = std::string("?-IMM");
    } else {
      slots["type"] = std::string("?-RO");
    }
    slots["size"] = std::string("-");
    // This link is relative, so it reaches the child by name through the listed directory, where
    // the other branches address the target by its cap.
    slots["info"] = info_link(fully_encoded(name) + "?t=info");
  }
  return slots;
}

// All choices share the field name "format", so within one form the browser lets a single one be
// selected and sends its value.
html::Node radio(const std::string& value, const std::string& label, bool checked) {
  std::vector<std::pair<std::string, std::string>> attributes{
      {"type", "radio"}, {"name", "format"}, {"value", value}, {"id", "format-" + value}};
  if (checked) attributes.emplace_back("checked", "checked");
  return element("span", {},
                 {element("input", std::move(attributes)),
                  element("label", {{"for", "format-" + value}}, {html::text(label)})});
}

// Multipart encoding is what lets a file field send its contents. The legend is placed before the
// fields because HTML expects it as the first child of a fieldset.
html::Node big_form(const std::string& action, const std::string& legend,
                    std::vector<html::Node> fields) {
  std::vector<html::Node> content{element("legend", {}, {html::text(legend)})};
  for (auto& field : fields) content.push_back(std::move(field));
  return element("form",
                 {{"action", action}, {"method", "post"}, {"enctype", "multipart/form-data"}},
                 {element("fieldset", {}, std::move(content))});
}

// The hidden `t` of each form picks the operation: mkdir, upload or uri. Upload posts to `target`,
// the address the page was requested under, and returns there; the other two post to the URL built
// from the cap.
std::vector<html::Node> upload_forms(const std::string& dir_url, const std::string& target) {
  auto text_field = [](const std::string& name) {
    return element("input", {{"type", "text"}, {"name", name}});
  };
  auto submit = [](const std::string& value) {
    return element("input", {{"type", "submit"}, {"value", value}});
  };
  return {
      big_form(dir_url, "Create a new directory in this directory",
               {hidden("t", "mkdir"), hidden("when_done", "."), html::text("New directory name:"),
                text_field("name"), radio("sdmf", "SDMF", true),
                radio("mdmf", "MDMF (experimental)", false), submit("Create")}),
      big_form(target, "Upload a file to this directory",
               {hidden("t", "upload"), hidden("when_done", target),
                html::text("Choose a file to upload:"),
                element("input", {{"type", "file"}, {"name", "file"}}),
                radio("chk", "Immutable", true), radio("sdmf", "SDMF", false),
                radio("mdmf", "MDMF (experimental)", false), submit("Upload")}),
      big_form(dir_url, "Add a link to a file or directory which is already in Merva-NUSK.",
               {hidden("t", "uri"), hidden("when_done", "."), html::text("New child name:"),
                text_field("name"), html::text("URI of new child:"), text_field("uri"),
                submit("Attach")}),
  };
}

}  // namespace

// Taking the substring from position 0 cannot throw, so a `length` beyond the encoded text returns
// all of it.
std::string abbreviated_si(const std::optional<Bytes>& storage_index, std::size_t length) {
  if (!storage_index) return "<LIT>";
  return to_text(util::b2a(*storage_index)).substr(0, length);
}

Deferred<Response> render_directory_json(std::shared_ptr<IDirectoryNode> node) {
  Children children;
  // Just the listing is guarded. An exception while the JSON is being built passes to the caller
  // and is not turned into an error document.
  try {
    children = co_await node->list();
  } catch (...) {
    auto failure = std::current_exception();
    auto [text, code] = humanize_exception(failure);
    // Without a mapped status there is no sensible answer to give here, so the original exception
    // goes on unchanged.
    if (!code) throw;
    ValueMap error;
    error.insert("error", Value(text));
    co_return text_response(*code, "text/plain", util::jsonbytes::dumps(Value(std::move(error))));
  }
  co_return text_plain(json_document(directory_json(*node, children)));
}

Deferred<Response> render_directory_page(Request& req, std::shared_ptr<IDirectoryNode> node) {
  // An empty optional means that the listing failed, which the renderers below must tell apart
  // from a directory without children.
  std::optional<Children> children;
  std::string listing_error;
  try {
    children = co_await node->list();
  } catch (...) {
    // The mapped status is dropped and the text alone kept: the page is still answered with 200,
    // so its header and links stay usable when the children cannot be read.
    listing_error = humanize_exception(std::current_exception()).first;
  }
  const std::string root = get_root(req);
  const std::string cap = cap_of(*node);
  const std::string dir_url = root + "/uri/" + url_quote(cap, "/") + "/";
  const std::string si = abbreviated_si(node->get_storage_index());
  std::string suffix = kind_suffix(*node);

  // The renderers capture this function's locals by reference. They run inside page.render() at
  // the end, while those locals still exist, so they must not be kept beyond that call.
  TemplateElement page("directory.xhtml");
  page.add_renderer(
      "title", [&](pugi::xml_node tag) { fill(tag, "Merva-NUSK - Directory SI=" + si + suffix); });
  page.add_renderer("header", [&](pugi::xml_node tag) {
    std::vector<html::Node> content{html::text("Merva-NUSK Directory SI="),
                                    element("span", {{"class", "data-chars"}}, {html::text(si)})};
    // The ordinary case goes unmentioned in the header; the title carries the suffix for all three
    // kinds.
    if (suffix != " (modifiable)") content.push_back(html::text(suffix));
    fill(tag, content);
  });
  page.add_renderer("welcome", [&](pugi::xml_node tag) {
    // An empty href would point back at the current page, so an empty root becomes "/".
    fill(tag, std::vector<html::Node>{element("a", {{"href", root.empty() ? "/" : root}},
                                              {html::text("Return to Welcome page")})});
  });
  page.add_renderer("show_readonly", [&](pugi::xml_node tag) {
    auto ro = node->get_readonly_uri();
    // A directory that is already read-only, or has no read-only cap, has nothing to link to, so
    // the whole tag is replaced with empty text.
    if (node->is_readonly() || !ro) return replace_with(tag, std::string());
    fill(tag, std::vector<html::Node>{
                  element("a", {{"href", root + "/uri/" + url_quote(to_text(*ro), "/") + "/"}},
                          {html::text("Read-Only Version")})});
  });
  // After a good listing the template's content stays as it is. After a failure the error text
  // takes its place.
  page.add_renderer("try_children", [&](pugi::xml_node tag) {
    if (children) return;
    fill(tag, std::vector<html::Node>{element("p", {}, {html::text("Error reading directory:")}),
                                      element("p", {}, {html::text(listing_error)})});
  });
  // Dereferences the listing without a test, so this renderer may run only when the listing
  // succeeded.
  page.add_renderer("children", [&](pugi::xml_node tag) {
    std::vector<Slots> rows;
    for (const auto& [name, entry] : *children) {
      rows.push_back(child_slots(root, dir_url, *node, name, *entry.first, entry.second));
    }
    slots_sequence(tag, rows);
  });
  page.add_renderer("forms", [&](pugi::xml_node tag) {
    // Read-only is tested before unreadable, so a directory that is both gets the read-only
    // message.
    if (node->is_readonly()) {
      return fill(tag, std::vector<html::Node>{element(
                           "div", {}, {html::text("No upload forms: directory is read-only")})});
    }
    if (!children) {
      return fill(tag, std::vector<html::Node>{element(
                           "div", {}, {html::text("No upload forms: directory is unreadable")})});
    }
    fill(tag, upload_forms(dir_url, req.uri));
  });
  page.add_renderer("results",
                    [&](pugi::xml_node tag) { fill(tag, get_arg(req, "results", "").value()); });
  co_return text_response(200, "text/html; charset=utf-8", page.render());
}

// Nothing is listed or looked up here, so the name is not checked: a missing child shows up when
// the form is submitted.
Response render_rename_form(Request& req, const IDirectoryNode& node) {
  const std::string si = abbreviated_si(node.get_storage_index());
  TemplateElement page("rename-form.xhtml");
  // The directory's own URL, not ".": the form is reached with and without
  // a trailing slash, and "." of /uri/<cap> would be /uri/.
  const std::string dir_url = get_root(req) + "/uri/" + url_quote(cap_of(node), "/") + "/";
  // The old attribute is removed first because pugixml adds attributes without replacing one of
  // the same name.
  page.add_renderer("form", [dir_url](pugi::xml_node tag) {
    tag.remove_attribute("action");
    tag.prepend_attribute("action").set_value(dir_url.c_str());
  });
  page.add_renderer("title", [&](pugi::xml_node tag) { fill(tag, "Directory SI=" + si); });
  page.add_renderer("header", [&](pugi::xml_node tag) {
    // A read-only directory still gets the form, with a warning in the heading.
    fill(tag, "Rename in directory SI=" + si + (node.is_readonly() ? " (readonly!)" : "") + ":");
  });
  page.add_renderer("when_done", [](pugi::xml_node tag) {
    tag.append_attribute("type").set_value("hidden");
    tag.append_attribute("name").set_value("when_done");
    tag.append_attribute("value").set_value(".");
  });
  // The child's present name becomes the field's initial value. Without a `name` argument the
  // field starts empty.
  std::string name = get_arg(req, "name", "").value();
  page.add_renderer("get_name", [name](pugi::xml_node tag) {
    tag.remove_attribute("value");
    tag.append_attribute("value").set_value(name.c_str());
  });
  return text_response(200, "text/html; charset=utf-8", page.render());
}

}  // namespace merva::web
