// The compiled parts of Boost.Asio and Boost.Beast, built once here; every
// other file of the server only declares them.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
