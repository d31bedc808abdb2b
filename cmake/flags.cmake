# One INTERFACE target carries the flags every target of ours uses.
add_library(agent_flags INTERFACE)
target_compile_options(agent_flags INTERFACE
  -Wall -Wextra -Wshadow -Werror
  -fstack-protector-strong
  # GCC 12 reports false positives for std::string concatenation here.
  -Wno-restrict)
if(NOT AGENT_SANITIZE STREQUAL "thread")
  target_compile_definitions(agent_flags INTERFACE $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()
target_link_options(agent_flags INTERFACE -Wl,-z,relro,-z,now)

if(AGENT_SANITIZE STREQUAL "address")
  set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(AGENT_SANITIZE STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
  # Asio's handler fences are invisible to the thread sanitizer (and g++ refuses
  # them under -Werror); its locks already order what the fences would.
  add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
elseif(NOT AGENT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "AGENT_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(_san)
  # Sanitizers apply to everything, third-party code compiled here included.
  add_compile_options(${_san})
  # GCC's flow analysis sees the sanitizers' instrumentation and reports
  # uninitialised uses that are not there (std::regex, std::function).
  target_compile_options(agent_flags INTERFACE -Wno-maybe-uninitialized)
  add_link_options(${_san})
  set(AGENT_STATIC OFF CACHE BOOL "" FORCE)
endif()
