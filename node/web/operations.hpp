// The table of long-running operations (`OphandleTable`): a child service
// of the client's web server, mounted as /operations. Operations started
// with ophandle= are kept here; until the directory handler starts any, the
// table is empty and every handle answers 404. Loop-thread only.
#pragma once

#include "node/util/service.hpp"
#include "node/web/resource.hpp"

namespace merva::web {

class OphandleTable final : public Resource, public util::Service {
 public:
  Deferred<Response> render(Request&) override { return succeed(no_resource_page()); }
};

}  // namespace merva::web
