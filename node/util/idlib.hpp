// Node ids as text: the base32 form of an RPC endpoint's 20-byte id, as the
// RPC layer writes it in FURLs and logs. Pure functions, any thread.
#pragma once

#include <string>

#include "node/util/bytes.hpp"

namespace merva::util {

// Lower-case base32 without padding (32 characters for 20 bytes).
std::string nodeid_b2a(BytesView nodeid);
// Its first 8 characters.
std::string shortnodeid_b2a(BytesView nodeid);

}  // namespace merva::util
