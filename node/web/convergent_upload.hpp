// Immutable uploads of request bodies under the client's convergence secret.
// The convergent key needs a pass over the whole body before the upload can
// begin; for a PUT body that pass runs while the body arrives (the resource
// asks for it through Resource::observe_body), so the spooled body is read
// once more, not twice. Loop-thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "node/immutable/upload.hpp"
#include "node/web/request.hpp"

namespace merva::node {
class _Client;
}

namespace merva::web {

// The key pass to run over a body as it arrives, for an upload with the
// client's encoding parameters; `declared_length` none when chunked.
std::shared_ptr<BodyObserver> observe_convergent_key(node::_Client& client,
                                                     std::optional<std::uint64_t> declared_length);

// An uploadable of `contents` (the request's body, or a form's file part)
// keyed by the client's convergence secret. When `contents` is the body and
// its key pass ran as it arrived, the upload takes that pass.
std::shared_ptr<immutable::FileHandle> convergent_uploadable(
    const Request& req, node::_Client& client, const std::shared_ptr<RequestBody>& contents);

}  // namespace merva::web
