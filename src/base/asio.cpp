// Asio's compiled parts (schedulers, sockets, timers' queues), built once here instead of inline in
// every unit that includes Asio: each unit then compiles only the templates it instantiates.
// Every target sees BOOST_ASIO_SEPARATE_COMPILATION through bridge_include.
#include <boost/asio/impl/src.hpp>
