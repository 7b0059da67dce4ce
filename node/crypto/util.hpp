// Small helpers of the crypto package that callers outside it use too: the key-string prefix
// check (the long node id is the public key string without "pub-"). Pure, any thread.
#pragma once

#include <string_view>

#include "node/util/bytes.hpp"

namespace merva::crypto {

// `s` without its leading `prefix`; BadPrefixError "did not see expected '<prefix>' prefix"
// (the prefix quoted, with unprintable bytes escaped) when it does not start with it.
Bytes remove_prefix(BytesView s, BytesView prefix);
Bytes remove_prefix(BytesView s, std::string_view prefix);

}  // namespace merva::crypto
