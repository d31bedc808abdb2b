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
# Every function and datum in a section of its own, so that a release link
# (--gc-sections) leaves out whatever nothing uses.
target_compile_options(agent_flags INTERFACE
  $<$<CONFIG:Release>:-ffunction-sections -fdata-sections>)

# Code that runs a handful of times per run (installer, inspection, the engine
# check, the driver) and template-heavy network plumbing whose time goes to
# system calls: optimised for size in release builds (docs/performance.md).
function(agent_optimize_for_size)
  foreach(item IN LISTS ARGN)
    if(TARGET ${item})
      target_compile_options(${item} PRIVATE $<$<CONFIG:Release>:-Os>)
    else()
      set_property(SOURCE ${item} APPEND PROPERTY COMPILE_OPTIONS $<$<CONFIG:Release>:-Os>)
    endif()
  endforeach()
endfunction()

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
  # -O1 as the address sanitizer's documentation recommends, and line tables
  # only (-g1): every report still names file and line, while Asio, Beast and
  # Boost.JSON compile and link in a fraction of the time -O2 -g takes.
  foreach(lang C CXX)
    set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  endforeach()
  # GCC's flow analysis sees the sanitizers' instrumentation and reports
  # uninitialised uses that are not there (std::regex, std::function).
  target_compile_options(agent_flags INTERFACE -Wno-maybe-uninitialized)
  add_link_options(${_san})
  set(AGENT_STATIC OFF CACHE BOOL "" FORCE)
endif()
