// Putting a new child under a name; see replace_me.hpp.
#include "node/web/replace_me.hpp"

#include <algorithm>

#include "node/crypto/rsa.hpp"
#include "node/mutable/uploadable.hpp"
#include "node/node/client.hpp"
#include "node/storage/http_common.hpp"
#include "node/util/log.hpp"
#include "node/web/common.hpp"
#include "node/web/convergent_upload.hpp"

namespace merva::web {

namespace {

// A new file from `contents` under the target's name: mutable in the
// requested format, else an immutable upload through the parent.
Deferred<Bytes> add_new_file(Request& req, node::_Client& client, ReplaceTarget target,
                             Overwrite replace, std::shared_ptr<RequestBody> contents) {
  if (target.is_placeholder) check_new_child_name(target.name);
  std::optional<std::string> format = get_format(req, "CHK");
  NodePtr child;
  if (format == "SDMF" || format == "MDMF") {
    auto data = std::make_shared<mutable_::MutableFileHandle>(contents->open());
    std::shared_ptr<IMutableFileNode> node =
        co_await client.create_mutable_file(data, get_mutable_type(format), get_keypair(req));
    child = co_await target.parentnode->set_node(target.name, node, std::nullopt, replace);
  } else {
    child = co_await target.parentnode->add_file(
        target.name, convergent_uploadable(req, client, contents), std::nullopt, replace);
  }
  util::msg("webish upload complete", {},
            {.level = util::LogLevel::NOISY, .facility = "merva.webish", .umid = "TCjBGQ"});
  co_return child->get_uri().value_or(Bytes{});
}

}  // namespace

std::optional<MutableKeypair> get_keypair(const Request& req) {
  std::optional<std::string> arg = get_arg(req, "private-key");
  if (!arg) return std::nullopt;
  std::string standard = *arg;
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  std::optional<Bytes> der = storage::base64_decode(standard);
  if (!der) throw std::invalid_argument("private-key= is not URL-safe base64");
  auto [privkey, pubkey] = crypto::rsa::create_signing_keypair_from_string(*der);
  return MutableKeypair{std::move(pubkey), std::move(privkey)};
}

std::shared_ptr<RequestBody> form_file(const Request& req) {
  if (req.fields) {
    auto it = req.fields->find("file");
    if (it != req.fields->end()) {
      return it->second.file ? it->second.file : RequestBody::of(it->second.value);
    }
  }
  throw std::invalid_argument("this upload needs the form field \"file\"");
}

Deferred<Response> replace_me_with_a_child(Request& req, node::_Client& client,
                                           ReplaceTarget target, Overwrite replace) {
  Bytes cap = co_await add_new_file(req, client, target, replace, req.body);
  Response response = text_plain(to_text(cap));
  response.status = target.is_placeholder ? 201 : 200;
  co_return response;
}

Deferred<Response> replace_me_with_a_childcap(Request& req, node::_Client& client,
                                              ReplaceTarget target, Overwrite replace) {
  if (target.is_placeholder) check_new_child_name(target.name);
  // The whole body, exactly as sent, is the cap.
  constexpr std::uint64_t MAX_CAP_LENGTH = 1 << 20;
  if (req.body->size() > MAX_CAP_LENGTH) {
    throw WebError("a cap is at most " + std::to_string(MAX_CAP_LENGTH) + " bytes long", 400);
  }
  std::string cap = req.body->read_all(MAX_CAP_LENGTH);
  NodePtr node = client.create_node_from_uri(to_bytes(cap), std::nullopt, false, target.name);
  NodePtr child = co_await target.parentnode->set_node(target.name, node, std::nullopt, replace);
  co_return text_plain(to_text(child->get_uri().value_or(Bytes{})));
}

Deferred<Response> replace_me_with_a_formpost(Request& req, node::_Client& client,
                                              ReplaceTarget target, Overwrite replace) {
  Bytes cap = co_await add_new_file(req, client, target, replace, form_file(req));
  co_return text_plain(to_text(cap));
}

}  // namespace merva::web
