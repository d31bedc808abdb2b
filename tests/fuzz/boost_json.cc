// Boost.JSON compiled here, with the fuzzers' coverage instrumentation, so
// the parser's branches guide the inputs of the JSON-reading targets.
#include <boost/json/src.hpp>
