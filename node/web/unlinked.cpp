// Unlinked uploads and directory creation; see unlinked.hpp.
#include "node/web/unlinked.hpp"

#include "node/immutable/upload.hpp"
#include "node/node/client.hpp"
#include "node/web/common.hpp"
#include "node/web/upload_results.hpp"

namespace merva::web {

namespace {

Response not_yet(std::string_view what) {
  return text_response(501, "text/plain;charset=utf-8",
                       std::string(what) + " cannot be made by this gateway yet");
}

Deferred<Bytes> upload_stream(node::_Client& client, std::shared_ptr<std::istream> stream) {
  auto uploadable = std::make_shared<immutable::FileHandle>(
      std::move(stream), client.get_secret_holder()->get_convergence_secret());
  std::shared_ptr<IUploadResults> results = co_await client.upload(uploadable);
  co_return results->get_uri();
}

}  // namespace

Deferred<Response> PUTUnlinkedCHK(Request& req, node::_Client& client) {
  Bytes cap = co_await upload_stream(client, req.body->open());
  co_return text_plain(to_text(cap));
}

Deferred<Response> POSTUnlinkedCHK(Request& req, node::_Client& client) {
  const FormField* file = nullptr;
  if (req.fields) {
    auto it = req.fields->find("file");
    if (it != req.fields->end()) file = &it->second;
  }
  if (!file) throw std::invalid_argument("POST /uri?t=upload needs the form field \"file\"");
  std::shared_ptr<RequestBody> contents = file->file ? file->file : RequestBody::of(file->value);
  std::string when_done = get_arg(req, "when_done", "").value();
  if (!when_done.empty()) checked_local_link(when_done);
  auto uploadable = std::make_shared<immutable::FileHandle>(
      contents->open(), client.get_secret_holder()->get_convergence_secret());
  std::shared_ptr<IUploadResults> results = co_await client.upload(uploadable);
  if (!when_done.empty()) {
    std::string cap = url_quote(to_text(results->get_uri()), "/");
    std::string target;
    for (std::size_t pos = 0;;) {
      std::size_t at = when_done.find("%(uri)s", pos);
      target += when_done.substr(pos, at - pos);
      if (at == std::string::npos) break;
      target += cap;
      pos = at + 7;
    }
    co_return redirect_to(req, target);
  }
  co_return render_upload_results_page(req, *results);
}

Deferred<Response> PUTUnlinkedSSK(Request&, node::_Client&, int) {
  return succeed(not_yet("mutable files"));
}

Deferred<Response> POSTUnlinkedSSK(Request&, node::_Client&, int) {
  return succeed(not_yet("mutable files"));
}

Deferred<Response> PUTUnlinkedCreateDirectory(Request& req, node::_Client&) {
  if (get_format(req, std::nullopt) == "CHK") {
    throw WebError("format=CHK not accepted for PUT /uri?t=mkdir", 400);
  }
  return succeed(not_yet("directories"));
}

Deferred<Response> POSTUnlinkedCreateDirectory(Request& req, node::_Client&) {
  std::string content_type = req.header("content-type").value_or("");
  if (!content_type.starts_with("multipart/form-data") && req.body->size() > 0) {
    throw WebError("t=mkdir does not accept children=, try t=mkdir-with-children instead", 400);
  }
  if (get_format(req, std::nullopt) == "CHK") {
    throw WebError("format=CHK not currently accepted for POST /uri?t=mkdir", 400);
  }
  return succeed(not_yet("directories"));
}

Deferred<Response> POSTUnlinkedCreateDirectoryWithChildren(Request&, node::_Client&) {
  return succeed(not_yet("directories"));
}

Deferred<Response> POSTUnlinkedCreateImmutableDirectory(Request&, node::_Client&) {
  return succeed(not_yet("directories"));
}

}  // namespace merva::web
