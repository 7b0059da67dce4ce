// Asio is compiled once, here; every other file includes only its headers
// (BOOST_ASIO_SEPARATE_COMPILATION is set on merva_util and its dependents).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
