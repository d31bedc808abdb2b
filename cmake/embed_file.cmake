file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
get_filename_component(name ${IN} NAME)
file(WRITE ${OUT}.tmp
"// Generated from ${name}; do not edit.\n#pragma once\n#include <string_view>\n"
"namespace embedded {\ninline constexpr char ${SYMBOL}Bytes[] = {${bytes}'\\0'};\n"
"inline constexpr std::string_view ${SYMBOL}{${SYMBOL}Bytes, ${size}};\n}\n")
file(RENAME ${OUT}.tmp ${OUT})
