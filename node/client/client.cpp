// The client node's storage announcement; see client.hpp.
#include "node/client/client.hpp"

#include <openssl/rand.h>

#include "node/core/protocol_switch.hpp"
#include "node/rpc/furl.hpp"
#include "node/storage/http_site.hpp"
#include "node/storage/rpc_server.hpp"
#include "node/util/base32.hpp"
#include "node/util/fileutil.hpp"

namespace merva::client {

namespace ed = crypto::ed25519;

namespace {

// RAND_bytes reports success with 1 only; anything else throws, so a caller never goes on with a
// buffer left at zeros.
Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    throw std::runtime_error("no random bytes from the system");
  }
  return out;
}

}  // namespace

bool storage_enabled(const NodeConfig& config) {
  return config.get_config_bool("storage", "enabled", true);
}

// Anonymous access counts only while storage as a whole is enabled, so callers need not test both
// settings.
bool anonymous_storage_enabled(const NodeConfig& config) {
  return storage_enabled(config) && config.get_config_bool("storage", "anonymous", true);
}

std::pair<std::int64_t, std::string> _sequencer(const NodeConfig& config) {
  std::optional<std::string> text = config.get_config_from_file("announcement-seqnum");
  std::int64_t seqnum = 0;
  // A missing or empty file leaves seqnum at 0, so the first announcement is number 1.
  if (text && !text->empty()) {
    std::size_t used = 0;
    try {
      seqnum = std::stoll(*text, &used);
    } catch (const std::exception&) {
      // The text is not empty here, so a `used` of 0 cannot equal its size and the check below
      // turns stoll's own exceptions into the same error.
      used = 0;
    }
    // stoll stops at the first character that is no digit: for "12x" it gives 12 with `used` 2
    // against a size of 3, and the text is refused rather than half read.
    if (used != text->size() || seqnum < 0) {
      throw std::invalid_argument("announcement-seqnum does not hold a sequence number");
    }
  }
  // The new number is stored before it is returned, so a stop between the two skips a number
  // instead of using one twice.
  seqnum += 1;
  // Written whole or not at all: a torn file would restart the numbers at 0,
  // and the introducers would drop this node's announcements as replays.
  // Only the node's own user may change it.
  write_private_atomically(config.get_config_path("announcement-seqnum"),
                           as_bytes_view(std::to_string(seqnum) + "\n"));
  // 32 bytes are 256 bits; at 5 bits a character that takes 52 base32 characters.
  return {seqnum, to_text(util::b2a(random_bytes(32)))};
}

std::string _register_reference(const std::string& key, const NodeConfig& config, rpc::Tub& tub,
                                std::shared_ptr<rpc::Referenceable> referenceable) {
  return tub.register_reference(std::move(referenceable), config.get_private_path(key));
}

ed::SigningKeypair load_or_create_node_key(const NodeConfig& config) {
  // The lambda supplies the file's contents when there is no key yet; new and stored text then
  // pass through the same parse below.
  std::string text = config.get_or_create_private_config("node.privkey", [] {
    return to_text(ed::string_from_signing_key(ed::create_signing_keypair().first)) + "\n";
  });
  ed::SigningKeypair pair = ed::signing_keypair_from_string(to_bytes(text));
  // Derived from the private key at each call, so the two files cannot drift apart and a hand edit
  // of node.pubkey does not last.
  config.write_config_file("node.pubkey",
                           to_text(ed::string_from_verifying_key(pair.second)) + "\n");
  return pair;
}

std::string permutation_seed(const NodeConfig& config, const storage::StorageServer& server,
                             BytesView nodeid, const ed::PublicKey& node_key) {
  // A stored seed wins over everything else. Without it, a server that started empty would switch
  // to the node id seed once it held shares.
  if (auto stored = config.get_config_from_file("permutation-seed"); stored && !stored->empty()) {
    return *stored;
  }
  std::string seed;
  if (server.have_shares()) {
    // Servers that held shares before they had a key keep their old place.
    seed = to_text(util::b2a(nodeid));
  } else {
    Bytes key = ed::string_from_verifying_key(node_key);
    // The prefix's 7 characters are cut off and the remaining text, not the raw key, is encoded:
    // 52 characters are 416 bits, which gives 84 base32 characters.
    seed = to_text(util::b2a(BytesView(key).subspan(std::string_view("pub-v0-").size())));
  }
  config.write_config_file("permutation-seed", seed + "\n");
  return seed;
}

Value make_storage_announcement(const NodeConfig& config, rpc::Tub& tub,
                                const std::shared_ptr<storage::StorageServer>& server,
                                const ed::PublicKey& node_key) {
  // Checked first, so a bad configuration fails before a seed file is written or an object
  // registered.
  if (!tub.is_listening()) {
    throw std::invalid_argument(
        "config error: storage is enabled, but tub is not listening ('tub.port=' is empty)");
  }
  Value ann(ValueMap{{Value("permutation-seed-base32"),
                      Value(permutation_seed(config, *server, tub.node_id(), node_key))}});
  if (anonymous_storage_enabled(config)) {
    // Registration has to come before the HTTPS part, which takes its secret from this FURL.
    std::string furl = _register_reference("storage.furl", config, tub,
                                           std::make_shared<storage::RpcStorageServer>(server));
    // The same secret opens the server over HTTPS, on the tub's own port.
    if (auto tub_switch = protocol_switch_of(tub)) {
      std::set<std::string> nurls = storage::add_storage_server(
          *tub_switch, server, to_bytes(rpc::Furl::parse(furl).swissnum));
      Value::List texts(nurls.begin(), nurls.end());
      ann.as_map().insert_or_assign(Value("anonymous-storage-NURLs"), Value::set(std::move(texts)));
    }
    ann.as_map().insert_or_assign(Value("anonymous-storage-FURL"), Value(furl));
  }
  // Independent of anonymous storage. When the option is on, the key is present even if the
  // certificate list is empty.
  if (config.get_config_bool("storage", "grid_management", false)) {
    Value::List certs;
    for (Value& cert : config.get_grid_manager_certificates()) certs.push_back(std::move(cert));
    ann.as_map().insert_or_assign(Value("grid-manager-certificates"),
                                  Value::list(std::move(certs)));
  }
  return ann;
}

void publish_storage(const std::vector<introducer::IIntroducerClient*>& introducer_clients,
                     const Value& announcement, const ed::PrivateKey& signing_key) {
  // The pointers are used unchecked, so none may be null; an empty vector publishes nothing.
  for (auto* ic : introducer_clients) ic->publish("storage", announcement, signing_key);
}

}  // namespace merva::client
