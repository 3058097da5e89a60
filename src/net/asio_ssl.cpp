// Asio's compiled TLS parts (the context, the engine), built once beside the units that use them;
// see base/asio.cpp.
#include <boost/asio/ssl/impl/src.hpp>
