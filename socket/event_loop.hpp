#pragma once
// The calling thread's event loop, which carries every socket event and timer of the controls
// created on that thread.

#include <asio/io_context.hpp>

namespace tessaline::net {

asio::io_context& ThisThreadLoop();

}  // namespace tessaline::net
