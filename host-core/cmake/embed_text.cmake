# cmake -DIN=<text file> -DOUT=<.cpp> -DNAME=<function> -P embed_text.cmake
# Writes a source file whose function `std::string_view NAME()` returns the text of IN as it stands.
file(READ "${IN}" content)
set(delim "velt_embed")
string(FIND "${content}" ")${delim}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string delimiter )${delim}\"")
endif()
file(WRITE "${OUT}.tmp" "// Generated at build time from ${IN}; do not edit.\n#include <string_view>\n\nstd::string_view ${NAME}() {\n  static const char text[] = R\"${delim}(${content})${delim}\";\n  return std::string_view(text, sizeof text - 1);\n}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
