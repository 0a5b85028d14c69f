# cmake -DIN=file -DOUT=file.cpp -DSYMBOL=name -P Embed.cmake
# Writes a C++ source holding the file's bytes as `extern const std::string_view SYMBOL`.
file(READ ${IN} _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _bytes "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _arr "${_hex}")
file(WRITE ${OUT}.tmp
  "// Generated from ${IN}; do not edit.\n#include <string_view>\n"
  "namespace qv::res {\nstatic const char kData[] = {${_arr} 0};\n"
  "extern const std::string_view ${SYMBOL}(kData, ${_bytes});\n}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
