// Node ids as text. See idlib.hpp.
#include "node/util/idlib.hpp"

#include "node/util/base32.hpp"

namespace merva::util {

std::string nodeid_b2a(BytesView nodeid) { return to_text(b2a(nodeid)); }

std::string shortnodeid_b2a(BytesView nodeid) { return nodeid_b2a(nodeid).substr(0, 8); }

}  // namespace merva::util
