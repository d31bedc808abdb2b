// The Asio classes that the client's headers only name (by reference or
// pointer), declared without Asio's own headers: a source that includes one
// of them compiles none of Asio unless it uses Asio itself.
#pragma once

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}  // namespace ssl
}  // namespace boost::asio
