// `merva debug dump-share` and `merva debug dump-cap`: everything a share file
// holds (container, leases, and the immutable, SDMF or MDMF share inside),
// and everything a cap string holds together with the secrets derived from
// it. What they print is for people; a hostile share file gets the parsers'
// errors, never a read or allocation past what the file holds.
//
// Callers: the debug command. Synchronous.
#pragma once

#include "node/cli/debug.hpp"

namespace merva::cli {

int dump_share(DumpOptions& options);
int dump_cap(DumpCapOptions& options);

}  // namespace merva::cli
