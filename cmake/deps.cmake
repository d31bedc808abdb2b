find_package(Threads REQUIRED)
if(AGENT_STATIC)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(Boost_USE_STATIC_LIBS ON)
endif()
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json)
find_library(RE2_LIBRARY NAMES libre2.a re2 REQUIRED)
find_path(RE2_INCLUDE_DIR re2/re2.h REQUIRED)
# Name lookups with a deadline (the static library: nothing of the host is loaded).
find_library(CARES_LIBRARY NAMES libcares.a cares REQUIRED)
find_path(CARES_INCLUDE_DIR ares.h REQUIRED)


add_library(re2_lib INTERFACE)
target_include_directories(re2_lib SYSTEM INTERFACE ${RE2_INCLUDE_DIR})
target_link_libraries(re2_lib INTERFACE ${RE2_LIBRARY} Threads::Threads)

add_library(cares_lib INTERFACE)
target_include_directories(cares_lib SYSTEM INTERFACE ${CARES_INCLUDE_DIR})
target_link_libraries(cares_lib INTERFACE ${CARES_LIBRARY})

add_library(boost_headers INTERFACE)
target_include_directories(boost_headers SYSTEM INTERFACE ${Boost_INCLUDE_DIRS})
target_compile_definitions(boost_headers INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED)

# Asio, Asio's SSL layer and Beast compiled once, in one source; built only
# for the targets that link it (the fuzz tree has none).
add_library(boost_net STATIC EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/boost_net.cc)
target_link_libraries(boost_net PUBLIC boost_headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS})
target_compile_options(boost_net PRIVATE $<$<CONFIG:Release>:-ffunction-sections -fdata-sections>)

add_library(boost_json_lib INTERFACE)
target_link_libraries(boost_json_lib INTERFACE boost_headers Boost::json)
