// What the client node contributes to announcing its own storage server:
// the announcement sequence numbers kept in `announcement-seqnum`, objects
// registered under FURLs that stay the same across restarts, the node's
// Ed25519 key, and the storage announcement that every introducer client
// publishes as "storage".
//
// Called while the client node starts, before the event loop serves
// anything. Loop-thread only (small file operations).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "node/core/node_config.hpp"
#include "node/crypto/ed25519.hpp"
#include "node/introducer/interfaces.hpp"
#include "node/rpc/tub.hpp"
#include "node/storage/server.hpp"

namespace merva::client {

// Reads `announcement-seqnum` (missing or empty: 0), writes the number plus
// one back (atomically, with a newline) and returns it with a fresh nonce
// of 52 base32 characters.
std::pair<std::int64_t, std::string> _sequencer(const NodeConfig& config);

// Registers `referenceable` on the tub under the FURL kept in private/<key>
// (written on first use) and returns the FURL.
std::string _register_reference(const std::string& key, const NodeConfig& config, rpc::Tub& tub,
                                std::shared_ptr<rpc::Referenceable> referenceable);

// private/node.privkey, made on first use; node.pubkey is rewritten from it.
crypto::ed25519::SigningKeypair load_or_create_node_key(const NodeConfig& config);

// The permutation seed of this storage node: the `permutation-seed` file,
// else (written then) the base32 of the node id when the server already
// holds shares, else the base32 of the verifying key's 52 characters.
std::string permutation_seed(const NodeConfig& config, const storage::StorageServer& server,
                             BytesView nodeid, const crypto::ed25519::PublicKey& node_key);

// The storage announcement: registers the server's RPC face (storage.furl)
// when anonymous storage is enabled and, when the tub has a protocol switch,
// attaches the HTTPS storage server to it with the FURL's secret and
// announces its NURLs; adds the grid-manager certificates when
// [storage]grid_management is true.
Value make_storage_announcement(const NodeConfig& config, rpc::Tub& tub,
                                const std::shared_ptr<storage::StorageServer>& server,
                                const crypto::ed25519::PublicKey& node_key);

// init_storage's last step: every introducer client publishes "storage".
void publish_storage(const std::vector<introducer::IIntroducerClient*>& introducer_clients,
                     const Value& announcement, const crypto::ed25519::PrivateKey& signing_key);

// [storage]enabled and [storage]anonymous, both true by default.
bool storage_enabled(const NodeConfig& config);
bool anonymous_storage_enabled(const NodeConfig& config);

}  // namespace merva::client
