// The directory handler; see directory.hpp.
#include "node/web/directory.hpp"

#include <algorithm>

#include "node/core/errors.hpp"
#include "node/dirnode/dirnode.hpp"
#include "node/node/client.hpp"
#include "node/util/base32.hpp"
#include "node/util/encodingutil.hpp"
#include "node/web/check_results.hpp"
#include "node/web/children_json.hpp"
#include "node/web/common.hpp"
#include "node/web/deep_check_results.hpp"
#include "node/web/deep_results.hpp"
#include "node/web/directory_listing.hpp"
#include "node/web/filenode.hpp"
#include "node/web/more_info.hpp"
#include "node/web/replace_me.hpp"
#include "node/web/streamers.hpp"
#include "node/web/unknown.hpp"
#include "node/web/webish.hpp"

namespace merva::web {

namespace {

// An argument left out counts as "false". The background and the streamed deep check both read
// their options here, so their defaults stay the same.
DeepCheckOptions deep_check_options(const Request& req) {
  return {.verify = boolean_of_arg(get_arg(req, "verify", "false").value()),
          .repair = boolean_of_arg(get_arg(req, "repair", "false").value()),
          .add_lease = boolean_of_arg(get_arg(req, "add-lease", "false").value())};
}

// A node without a cap gives empty text rather than an error.
std::string cap_text(const IFilesystemNode& node) {
  return to_text(node.get_uri().value_or(Bytes{}));
}

// What names a directory however it was reached: its read cap (the write
// cap's read cap is the same), or its cap when it has none.
std::string directory_identity(const IDirectoryNode& dir) {
  return to_text(dir.get_readonly_uri().value_or(dir.get_uri().value_or(Bytes{})));
}

// Records `dir` on the request's walk (once).
void enter_directory(Request& req, const IDirectoryNode& dir) {
  // The list holds identities, not caps as the client typed them, so reaching a directory by its
  // write cap and later by its read cap counts as the same visit.
  std::string id = directory_identity(dir);
  auto& walked = req.directories_walked;
  if (std::find(walked.begin(), walked.end(), id) == walked.end()) walked.push_back(id);
}

// A directory that links back to one the request has already passed
// through would walk (or upload) in a circle for ever.
void refuse_cycle(const Request& req, const NodePtr& child, const std::string& name) {
  // Files and unknown nodes lead nowhere further and pass. The current directory must be entered
  // before its child is tested, otherwise a directory linked directly inside itself would not be
  // caught.
  auto dir = std::dynamic_pointer_cast<IDirectoryNode>(child);
  if (!dir) return;
  const auto& walked = req.directories_walked;
  if (std::find(walked.begin(), walked.end(), directory_identity(*dir)) != walked.end()) {
    throw WebError("the directory " + util::quote_output(name) +
                       " links back to a directory this request has already passed through "
                       "(a cycle); it is not followed",
                   400);
  }
}

}  // namespace

// The node's interface picks the handler, and whatever is neither file nor directory falls to the
// unknown handler. The parent and name go along because replacing or unlinking a node changes the
// link in its parent, not the node.
std::shared_ptr<Resource> make_handler_for(NodePtr node, node::_Client& client,
                                           std::shared_ptr<IDirectoryNode> parentnode,
                                           std::optional<std::string> name) {
  if (auto file = std::dynamic_pointer_cast<IFileNode>(node)) {
    return std::make_shared<FileNodeHandler>(client, std::move(file), std::move(parentnode),
                                             std::move(name));
  }
  if (auto directory = std::dynamic_pointer_cast<IDirectoryNode>(node)) {
    return std::make_shared<DirectoryNodeHandler>(client, std::move(directory),
                                                  std::move(parentnode), std::move(name));
  }
  return std::make_shared<UnknownNodeHandler>(std::move(node), std::move(parentnode),
                                              std::move(name));
}

// `parentnode` and `name` are empty when the directory was reached by its cap alone; `render_PUT`
// with t=uri and `render_DELETE` need both. The handler must be owned by a `shared_ptr`, since the
// path walk may return `shared_from_this()`.
DirectoryNodeHandler::DirectoryNodeHandler(node::_Client& client,
                                           std::shared_ptr<IDirectoryNode> node,
                                           std::shared_ptr<IDirectoryNode> parentnode,
                                           std::optional<std::string> name)
    : client_(client),
      node_(std::move(node)),
      parentnode_(std::move(parentnode)),
      name_(std::move(name)) {}

// --- The path walk -------------------------------------------------------------

Deferred<std::shared_ptr<Resource>> DirectoryNodeHandler::get_dynamic_child(
    const std::string& segment, Request& req) {
  // At most one entry left in `postpath` means this segment is the last one.
  bool terminal = req.postpath.size() <= 1;
  // A trailing "/" stands for this directory.
  if (segment.empty() && terminal) return succeed(shared_from_this());
  // Only a final empty segment is allowed. An empty one in the middle, as in "sub//file", is
  // refused here, and so is one consumed before this handler was reached.
  bool empty_consumed = segment.empty();
  for (const auto& consumed : req.prepath) empty_consumed = empty_consumed || consumed.empty();
  if (empty_consumed) throw EmptyPathnameComponentError();
  return got_child(segment, req);
}

// `name` is taken by value because the coroutine still needs it after it suspends, when the
// caller's string may be gone. The method either descends to an existing child or decides, from
// the HTTP method and `t`, whether a missing one may be created.
Deferred<std::shared_ptr<Resource>> DirectoryNodeHandler::got_child(std::string name,
                                                                    Request& req) {
  bool terminal = req.postpath.size() <= 1;
  std::string t = get_t(req);
  enter_directory(req, *node_);
  NodePtr child;
  // `co_await` is not allowed inside a catch handler, so the failure is noted in a flag and
  // handled after the try block.
  bool missing = false;
  try {
    child = co_await node_->get(name);
  } catch (const NoSuchChildError&) {
    missing = true;
  }
  if (missing) {
    // With segments still to come, the missing name can become a new directory, and the walk goes
    // on inside it. For "a/b/file" with neither directory present, this happens once for `a` and
    // once for `b`.
    if (!terminal && should_create_intermediate_directories(req)) {
      check_new_child_name(name);
      std::shared_ptr<IDirectoryNode> made = co_await node_->create_subdirectory(name);
      co_return std::make_shared<DirectoryNodeHandler>(client_, made, node_, name);
    }
    // The directory is made during the walk, and the new handler then renders the same request.
    // For t=mkdir without `name=`, that rendering finds nothing more to create and answers with
    // the new directory's cap. With `name=`, a POST goes on to create that child inside the new
    // directory.
    bool post_mkdir = req.method == "POST" &&
                      (t == "mkdir" || t == "mkdir-with-children" || t == "mkdir-immutable");
    if (terminal && (post_mkdir || (req.method == "PUT" && t == "mkdir"))) {
      check_new_child_name(name);
      Children kids;
      // Children are converted before anything is created, so a failure there leaves no half-made
      // directory behind.
      if (t == "mkdir-with-children" || t == "mkdir-immutable") {
        kids = convert_children_json(*client_.nodemaker(), req);
      }
      std::shared_ptr<IDirectoryNode> made;
      if (t == "mkdir-immutable") {
        if (get_format(req, std::nullopt)) {
          throw std::logic_error("an immutable directory has no mutable format");
        }
        made = co_await node_->create_subdirectory(name, kids, Overwrite::yes, false);
      } else {
        made = co_await node_->create_subdirectory(name, kids, Overwrite::yes, true,
                                                   get_mutable_type(get_format(req, std::nullopt)));
      }
      co_return std::make_shared<DirectoryNodeHandler>(client_, made, node_, name);
    }
    // A PUT to a missing last name gets a placeholder that holds the parent and the name, so the
    // upload or the link can be made when it renders.
    if (terminal && req.method == "PUT" && (t.empty() || t == "uri")) {
      co_return std::make_shared<PlaceHolderNodeHandler>(client_, node_, name);
    }
    // Whatever wasn't created above is reported as a missing child, including a plain GET.
    throw NoSuchChildError(name);
  }
  // When intermediate directories were asked for, a non-directory in the middle of the path cannot
  // be descended into. The client gets a 409 naming it, and the existing child is left as it is.
  if (!terminal && should_create_intermediate_directories(req) &&
      !std::dynamic_pointer_cast<IDirectoryNode>(child)) {
    co_return std::make_shared<ErrorPageResource>(
        409, "Unable to create directory " + util::quote_output(name) + ": a file was in the way");
  }
  refuse_cycle(req, child, name);
  co_return make_handler_for(child, client_, node_, name);
}

// --- Rendering ---------------------------------------------------------------------

Deferred<Response> DirectoryNodeHandler::render(Request& req) {
  // HEAD takes the same way as GET. Only POST passes through `handle_when_done`, so `when_done`
  // has no effect from here on the other methods.
  std::string t = get_t(req);
  if (req.method == "GET" || req.method == "HEAD") return render_GET(req, t);
  if (req.method == "PUT") return render_PUT(req, t);
  if (req.method == "POST") return handle_when_done(req, render_POST(req, t));
  if (req.method == "DELETE") return render_DELETE(req);
  return succeed(text_response(405, "text/plain", "Method Not Allowed"));
}

Response DirectoryNodeHandler::own_cap() const { return text_plain(cap_text(*node_)); }

// `t` refers to a local of `render()`, so it must not be read after the first `co_await`; the
// branches below test it before they wait.
Deferred<Response> DirectoryNodeHandler::render_GET(Request& req, const std::string& t) {
  std::optional<std::string> etag;
  // Only an immutable directory gets an ETag, because its contents cannot change under the same
  // storage index. The view is part of the tag, giving "DIR:<index>-json" for t=json, so a cached
  // JSON answer is not mistaken for the HTML page. The info page and the rename form get no tag.
  if (!node_->is_mutable() && (t.empty() || t == "json" || t == "uri" || t == "readonly-uri")) {
    if (auto si = node_->get_storage_index()) {
      etag = "DIR:" + to_text(util::b2a(*si)) + "-" + t;
      // A match answers 304 before anything is rendered, which spares reading the directory.
      if (if_none_match_holds(req, *etag)) {
        Response not_modified;
        not_modified.status = 304;
        not_modified.set_header("ETag", *etag);
        co_return not_modified;
      }
    }
  }
  Response response;
  if (t.empty()) {
    response = co_await render_directory_page(req, node_);
  } else if (t == "json") {
    response = co_await render_directory_json(node_);
  } else if (t == "info") {
    response = co_await render_more_info(req, node_);
  } else if (t == "uri") {
    response = own_cap();
  } else if (t == "readonly-uri") {
    response = text_plain(to_text(node_->get_readonly_uri().value_or(Bytes{})));
  } else if (t == "rename-form") {
    response = render_rename_form(req, *node_);
  } else {
    throw WebError("GET directory: bad t=" + t, 400);
  }
  if (etag) response.set_header("ETag", *etag);
  co_return response;
}

// The target already exists here. For t=mkdir that is success, and the existing cap is returned.
// For t=uri, replace=no must fail, since the link to be set is taken by this directory; other
// values go on to the relinking helper.
Deferred<Response> DirectoryNodeHandler::render_PUT(Request& req, const std::string& t) {
  Overwrite replace = parse_replace_arg(get_arg(req, "replace", "true").value());
  if (t == "mkdir") return succeed(own_cap());
  if (t == "uri") {
    if (replace == Overwrite::no) throw ExistingChildError();
    if (!parentnode_ || !name_) {
      throw std::logic_error("a directory reached by its cap alone has no parent to relink it in");
    }
    return replace_me_with_a_childcap(req, client_, ReplaceTarget{parentnode_, *name_, false},
                                      replace);
  }
  throw WebError("PUT to a directory", 400);
}

// Only the link in the parent is removed. The answer is this directory's cap, which a client can
// keep to link it again elsewhere.
Deferred<Response> DirectoryNodeHandler::render_DELETE(Request&) {
  if (!parentnode_ || !name_) {
    throw std::logic_error("a directory reached by its cap alone has no parent to unlink it from");
  }
  co_await parentnode_->delete_child(*name_);
  co_return own_cap();
}

Deferred<Response> DirectoryNodeHandler::render_POST(Request& req, const std::string& t) {
  if (t == "mkdir") return POST_mkdir(req);
  if (t == "mkdir-with-children") return POST_mkdir_with_children(req, true);
  if (t == "mkdir-immutable") return POST_mkdir_with_children(req, false);
  if (t == "upload") return POST_upload(req);
  if (t == "uri") return POST_uri(req);
  if (t == "delete" || t == "unlink") return POST_unlink(req);
  // A rename is a relink within this directory. `to_dir` is refused and `to_name` is required here
  // because `POST_relink` accepts the first and has a default for the second.
  if (t == "rename") {
    if (get_arg(req, "to_dir")) throw WebError("to_dir= is not valid for rename", 400);
    if (!get_arg(req, "to_name")) throw WebError("to_name= is required for rename", 400);
    return POST_relink(req);
  }
  if (t == "relink") return POST_relink(req);
  if (t == "check") return check_node(req, client_, node_);
  if (t == "stream-deep-check") return POST_stream_deep_check(req);
  // These four walks run in the background under a handle, while the two stream variants answer
  // with the walk's output directly.
  if (t == "start-manifest" || t == "start-deep-size" || t == "start-deep-stats" ||
      t == "start-deep-check") {
    return POST_start(req, t);
  }
  if (t == "stream-manifest") return POST_stream_manifest(req);
  if (t == "set_children" || t == "set-children") return POST_set_children(req);
  throw WebError("POST to a directory with bad t=" + t, 400);
}

// Without a name there is nothing to create, and the request answers with this directory's own
// cap. The path walk relies on that after creating a directory for t=mkdir.
Deferred<Response> DirectoryNodeHandler::POST_mkdir(Request& req) {
  std::string name = get_arg(req, "name", "").value();
  if (name.empty()) co_return own_cap();
  check_new_child_name(name);
  // `replace` is read as a plain boolean here, so only `yes` or `no` reaches
  // `create_subdirectory`, not the further modes that `parse_replace_arg` may give.
  Overwrite replace =
      boolean_of_arg(get_arg(req, "replace", "true").value()) ? Overwrite::yes : Overwrite::no;
  std::optional<int> version = get_mutable_type(get_format(req, std::nullopt));
  std::shared_ptr<IDirectoryNode> made =
      co_await node_->create_subdirectory(name, Children{}, replace, true, version);
  co_return text_plain(cap_text(*made));
}

// The empty name returns before the body is converted, so children already stored by the path walk
// are not processed a second time. Creation uses `Overwrite::no`: an existing child of that name
// is not replaced.
Deferred<Response> DirectoryNodeHandler::POST_mkdir_with_children(Request& req, bool is_mutable) {
  std::string name = get_arg(req, "name", "").value();
  if (name.empty()) co_return own_cap();
  check_new_child_name(name);
  Children kids = convert_children_json(*client_.nodemaker(), req);
  // The format chooses a mutable file type, so an immutable directory leaves the version unset and
  // doesn't read the argument.
  std::optional<int> version;
  if (is_mutable) version = get_mutable_type(get_format(req, std::nullopt));
  std::shared_ptr<IDirectoryNode> made =
      co_await node_->create_subdirectory(name, kids, Overwrite::no, is_mutable, version);
  co_return text_plain(cap_text(*made));
}

// Uploads through a form. The file's bytes are not touched here: this method settles the name,
// finds out what it refers to and lets that node's handler take the same request.
Deferred<Response> DirectoryNodeHandler::POST_upload(Request& req) {
  const FormField* field = nullptr;
  if (req.fields) {
    auto it = req.fields->find("file");
    if (it != req.fields->end()) field = &it->second;
  }
  if (!field) throw std::invalid_argument("this upload needs the form field \"file\"");
  std::string name = get_arg(req, "name", "").value();
  // `name=` wins over the file name sent with the form field. With neither, or with blanks only,
  // the name ends up empty and the upload is refused.
  if (name.empty()) name = field->filename.value_or("");
  name = decode_name_arg(req, strip_blanks(name));
  if (name.empty()) throw WebError("upload requires a name", 400);
  if (name.find('/') != std::string::npos) throw WebError("name= may not contain a slash", 400);
  enter_directory(req, *node_);
  std::shared_ptr<Resource> handler;
  try {
    // If the name belongs to a directory, its handler runs this method again with the same `name`.
    // Uploading "a" where "a" is a directory therefore stores a/a. The cycle check ends this when
    // "a" links back to a directory already entered.
    NodePtr child = co_await node_->get(name);
    // An existing directory of that name takes the same upload inside it.
    refuse_cycle(req, child, name);
    handler = make_handler_for(child, client_, node_, name);
  } catch (const NoSuchChildError&) {
    // A free name is not an error for an upload; the placeholder creates the child under it.
    handler = std::make_shared<PlaceHolderNodeHandler>(client_, node_, name);
  }
  // The handler answers as it would on its own; `when_done` is applied once,
  // by this directory.
  req.dont_apply_extra_processing = true;
  Deferred<Response> rendered = handler->render(req);
  req.dont_apply_extra_processing = false;
  co_return co_await rendered;
}

// A missing `uri` or `name` is refused with a 400, while one that is present but empty gets past
// these tests. The reply repeats the cap as the client sent it.
Deferred<Response> DirectoryNodeHandler::POST_uri(Request& req) {
  std::optional<std::string> childcap = get_arg(req, "uri");
  if (!childcap) throw WebError("set-uri requires a uri", 400);
  std::optional<std::string> name = get_arg(req, "name");
  if (!name) throw WebError("set-uri requires a name", 400);
  *name = decode_name_arg(req, *name);
  Overwrite replace = parse_replace_arg(get_arg(req, "replace", "true").value());
  check_new_child_name(*name);
  // The cap goes in as `childcap` alone, with both optional arguments left unset.
  co_await node_->set_uri(*name, to_bytes(*childcap), std::nullopt, std::nullopt, replace);
  co_return text_plain(*childcap);
}

// A missing name counts as the empty string, so a child with an empty name can be addressed even
// if the form drops empty fields. Blanks are not stripped, unlike in `POST_relink`, so a name that
// begins or ends with one still matches.
Deferred<Response> DirectoryNodeHandler::POST_unlink(Request& req) {
  std::string name = decode_name_arg(req, get_arg(req, "name", "").value());
  co_await node_->delete_child(name);
  co_return text_plain("thing unlinked");
}

// Moves a child to another name, another directory or both. Without `to_name` the child keeps its
// name, and without `to_dir` it stays in this directory. All names are checked before any node is
// looked up or changed.
Deferred<Response> DirectoryNodeHandler::POST_relink(Request& req) {
  Overwrite replace = parse_replace_arg(get_arg(req, "replace", "true").value());
  std::optional<std::string> from_arg = get_arg(req, "from_name");
  if (!from_arg) throw WebError("from_name= is required", 400);
  std::string from_name = decode_name_arg(req, strip_blanks(*from_arg));
  std::string to_name = get_arg(req, "to_name")
                            ? decode_name_arg(req, strip_blanks(*get_arg(req, "to_name")))
                            : from_name;
  if (from_name.find('/') != std::string::npos) {
    throw WebError("from_name= may not contain a slash", 400);
  }
  if (to_name.find('/') != std::string::npos) {
    throw WebError("to_name= may not contain a slash", 400);
  }
  check_new_child_name(to_name);
  std::shared_ptr<IDirectoryNode> new_parent = node_;
  // The nodes on the way to the new parent: a move onto that way is refused
  // without a walk of the moved tree.
  std::optional<std::vector<NodePtr>> way;
  std::optional<std::string> to_dir = get_arg(req, "to_dir");
  std::optional<Bytes> own_write_cap = node_->get_write_uri();
  // Naming this directory by its own write cap is the same as leaving `to_dir` out, so no walk is
  // needed and `way` stays empty.
  if (to_dir && !(own_write_cap && to_bytes(*to_dir) == *own_write_cap)) {
    std::string target = strip_blanks(*to_dir);
    std::vector<std::string> parts;
    // Splits a cap followed by an optional path: "CAP/a/b" gives CAP, a and b. In the last round
    // `slash` is npos, and the oversized length makes `substr` take everything that remains.
    for (std::size_t pos = 0;;) {
      std::size_t slash = target.find('/', pos);
      parts.push_back(target.substr(pos, slash - pos));
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    NodePtr top = client_.nodemaker()->create_from_cap(to_bytes(parts.front()));
    auto top_dir = std::dynamic_pointer_cast<dirnode::DirectoryNode>(top);
    if (!top_dir) throw WebError("to_dir is not a directory", 400);
    // The first part was the cap of the starting directory; only the names below it are walked.
    parts.erase(parts.begin());
    std::vector<NodePtr> walked = co_await top_dir->get_nodes_along_path(parts);
    // The last node walked is the destination. `back()` needs a list with at least one node, even
    // when `to_dir` was a cap without a path.
    new_parent = std::dynamic_pointer_cast<IDirectoryNode>(walked.back());
    if (!new_parent) throw WebError("to_dir is not a directory", 400);
    way = std::move(walked);
  }
  // `move_child_along` belongs to the concrete `DirectoryNode`, so it is used only when this node
  // is one and a way was walked. Otherwise the move goes through the interface with just the new
  // parent.
  if (auto here = std::dynamic_pointer_cast<dirnode::DirectoryNode>(node_); here && way) {
    co_await here->move_child_along(from_name, std::move(*way), to_name, replace);
  } else {
    co_await node_->move_child_to(from_name, new_parent, to_name, replace);
  }
  co_return text_plain("thing moved");
}

// Starts a walk, files its monitor under the client's handle and redirects to the page for that
// handle. The handle and the web server are checked first, so no walk is started whose results
// could not be fetched.
Deferred<Response> DirectoryNodeHandler::POST_start(Request& req, const std::string& t) {
  if (get_arg(req, "ophandle", "").value().empty()) {
    throw NeedOperationHandleError("slow operation requires ophandle=", 400);
  }
  auto web = std::dynamic_pointer_cast<WebishServer>(client_.get_web_service());
  if (!web) throw std::logic_error("slow operations need the client's web server");
  std::shared_ptr<IMonitor> monitor;
  std::shared_ptr<Resource> renderer;
  if (t == "start-deep-check") {
    DeepCheckOptions check = deep_check_options(req);
    auto checkable = std::dynamic_pointer_cast<IDeepCheckable>(node_);
    if (!checkable) throw std::logic_error("this directory offers no deep check");
    // A repairing check reports through its own renderer, so the monitor and the renderer must be
    // chosen as a pair.
    if (check.repair) {
      monitor = checkable->start_deep_check_and_repair(check.verify, check.add_lease);
      renderer = std::make_shared<DeepCheckAndRepairResultsRenderer>(client_, monitor);
    } else {
      monitor = checkable->start_deep_check(check.verify, check.add_lease);
      renderer = std::make_shared<DeepCheckResultsRenderer>(client_, monitor);
    }
  } else if (t == "start-manifest") {
    monitor = node_->build_manifest();
    renderer = std::make_shared<ManifestResults>(monitor);
  } else {
    // Deep size and deep statistics run the same walk and differ only in the page that presents
    // it.
    monitor = node_->start_deep_stats();
    if (t == "start-deep-size") {
      renderer = std::make_shared<DeepSizeResults>(monitor);
    } else {
      renderer = std::make_shared<DeepStatsResults>(monitor);
    }
  }
  // The renderer shares the monitor with the operations table, so later fetches see the walk's
  // progress. The entry is added before the redirect that leads to it.
  web->get_operations()->add_monitor(req, monitor, renderer);
  return succeed(web->get_operations()->redirect_to(req));
}

// Needs no `ophandle`, because the results travel in this response and nothing is kept for a later
// fetch.
Deferred<Response> DirectoryNodeHandler::POST_stream_manifest(Request&) {
  return succeed(stream_manifest(node_));
}

// Passes on the same options as t=start-deep-check, including `repair`, but likewise without a
// handle.
Deferred<Response> DirectoryNodeHandler::POST_stream_deep_check(Request& req) {
  return succeed(stream_deep_check(node_, deep_check_options(req)));
}

// The whole body is turned into entries first, and they go to the node in a single `set_children`
// call rather than one change per child. A failure while reading the body thus leaves the
// directory untouched.
Deferred<Response> DirectoryNodeHandler::POST_set_children(Request& req) {
  Overwrite replace = parse_replace_arg(get_arg(req, "replace", "true").value());
  std::map<std::string, ChildCaps> entries = children_caps_from_body(req);
  co_await node_->set_children(std::move(entries), replace);
  co_return text_plain("Okay so I did it.");
}

}  // namespace merva::web
