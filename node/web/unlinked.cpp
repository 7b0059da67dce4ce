// Unlinked uploads and directory creation; see unlinked.hpp.
#include "node/web/unlinked.hpp"

#include "node/mutable/uploadable.hpp"
#include "node/node/client.hpp"
#include "node/web/children_json.hpp"
#include "node/web/common.hpp"
#include "node/web/convergent_upload.hpp"
#include "node/web/replace_me.hpp"
#include "node/web/upload_results.hpp"

namespace merva::web {

namespace {

// The answer of the three POST directory operations: the new cap, or with
// redirect_to_result a 303 to its page.
Response directory_created(const Request& req, const IDirectoryNode& dir) {
  // A directory without a URI yields an empty cap instead of an exception.
  std::string cap = to_text(dir.get_uri().value_or(Bytes{}));
  if (!boolean_of_arg(get_arg(req, "redirect_to_result", "false").value())) {
    return text_plain(std::move(cap));
  }
  Response response;
  response.status = 303;
  // The location is relative: from /uri it resolves to /uri/ followed by the quoted cap, and it
  // needs no knowledge of the host or of any prefix in front of the gateway. A 303 makes the
  // browser fetch it with GET.
  response.set_header("Location", "uri/" + url_quote(cap));
  return response;
}

}  // namespace

// Like the other coroutines here, it holds `req` and `client` by reference across its suspension,
// so both must stay alive until the answer is ready.
Deferred<Response> PUTUnlinkedCHK(Request& req, node::_Client& client) {
  std::shared_ptr<IUploadResults> results =
      co_await client.upload(convergent_uploadable(req, client, req.body));
  co_return text_plain(to_text(results->get_uri()));
}

Deferred<Response> POSTUnlinkedCHK(Request& req, node::_Client& client) {
  std::shared_ptr<RequestBody> contents = form_file(req);
  std::string when_done = get_arg(req, "when_done", "").value();
  // Run before the upload for the exception it may throw; its result is not used. Checking later
  // would store the file first and only then refuse the request.
  if (!when_done.empty()) checked_local_link(when_done);
  std::shared_ptr<IUploadResults> results =
      co_await client.upload(convergent_uploadable(req, client, contents));
  if (!when_done.empty()) {
    // The placeholder can be filled only now, because the cap is known once the upload has
    // finished. Without when_done the answer is the results page.
    co_return redirect_to(req, fill_uri_placeholder(when_done, to_text(results->get_uri())));
  }
  co_return render_upload_results_page(req, *results);
}

Deferred<Response> PUTUnlinkedSSK(Request& req, node::_Client& client, int version) {
  // The request body itself is the content, read through a file handle; the POST form below takes
  // the uploaded form field instead. The new node's cap is the whole answer.
  auto data = std::make_shared<mutable_::MutableFileHandle>(req.body->open());
  std::shared_ptr<IMutableFileNode> node =
      co_await client.create_mutable_file(data, version, get_keypair(req));
  co_return text_plain(to_text(node->get_uri().value_or(Bytes{})));
}

Deferred<Response> POSTUnlinkedSSK(Request& req, node::_Client& client, int version) {
  auto data = std::make_shared<mutable_::MutableFileHandle>(form_file(req)->open());
  std::shared_ptr<IMutableFileNode> node = co_await client.create_mutable_file(data, version);
  co_return text_plain(to_text(node->get_uri().value_or(Bytes{})));
}

Deferred<Response> PUTUnlinkedCreateDirectory(Request& req, node::_Client& client) {
  std::optional<std::string> format = get_format(req, std::nullopt);
  // A directory made here is a mutable one, so the immutable format is refused before
  // get_mutable_type turns the format into a version. Having no format given is accepted.
  if (format == "CHK") throw WebError("format=CHK not accepted for PUT /uri?t=mkdir", 400);
  std::shared_ptr<IDirectoryNode> dir =
      co_await client.create_dirnode(std::nullopt, get_mutable_type(format));
  co_return text_plain(to_text(dir->get_uri().value_or(Bytes{})));
}

Deferred<Response> POSTUnlinkedCreateDirectory(Request& req, node::_Client& client) {
  std::string content_type = req.header("content-type").value_or("");
  // A form sent as multipart may have a body, since its fields carry the arguments. Any other body
  // that is not empty is refused, so that a client sending children is told so instead of getting
  // an empty directory. The prefix test allows for the boundary parameter after the type.
  if (!content_type.starts_with("multipart/form-data") && req.body->size() > 0) {
    throw WebError("t=mkdir does not accept children=, try t=mkdir-with-children instead", 400);
  }
  std::optional<std::string> format = get_format(req, std::nullopt);
  if (format == "CHK")
    throw WebError("format=CHK not currently accepted for POST /uri?t=mkdir", 400);
  std::shared_ptr<IDirectoryNode> dir =
      co_await client.create_dirnode(std::nullopt, get_mutable_type(format), get_keypair(req));
  co_return directory_created(req, *dir);
}

Deferred<Response> POSTUnlinkedCreateDirectoryWithChildren(Request& req, node::_Client& client) {
  // The children are converted before anything is created, so a body that fails to convert leaves
  // no directory behind. The version is passed as nullopt, which leaves the choice to the client
  // object.
  Children children = convert_children_json(*client.nodemaker(), req);
  std::shared_ptr<IDirectoryNode> dir =
      co_await client.create_dirnode(children, std::nullopt, get_keypair(req));
  co_return directory_created(req, *dir);
}

Deferred<Response> POSTUnlinkedCreateImmutableDirectory(Request& req, node::_Client& client) {
  Children children = convert_children_json(*client.nodemaker(), req);
  // An immutable directory is fixed by its children, so neither a format nor a key pair is read
  // from the request.
  std::shared_ptr<IDirectoryNode> dir = co_await client.create_immutable_dirnode(children);
  co_return directory_created(req, *dir);
}

}  // namespace merva::web
