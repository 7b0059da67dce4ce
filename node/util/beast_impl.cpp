// Beast is compiled once, here; every other file includes only its headers
// (BOOST_BEAST_SEPARATE_COMPILATION is set on merva_util and its dependents).
// GCC 12 reports a false "may be used uninitialized" inside Beast's parser.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/src.hpp>
#pragma GCC diagnostic pop
