# cmake -DIN=file -DOUT=source.cc -P embed.cmake: writes a C++ source that
# defines kChartJs, the bytes of IN as a string_view.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR bytes "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n#include \"report/chartjs.h\"\n"
  "namespace {\nconst char kBytes[] = {${body} 0};\n}\n"
  "const std::string_view searchbench::kChartJs(kBytes, ${bytes});\n")
