// The one translation unit that holds Asio's, its SSL layer's and Beast's
// compiled code.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
