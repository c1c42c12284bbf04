# Turns one file into C++ source: an array of its bytes and their count, for a file the
# program carries inside itself (the page, its script and style sheet, the icon).
#   cmake -DIN=FILE -DOUT=FILE.cpp -DNAME=kName -P embed_file.cmake
# gives  const unsigned char web::embedded::kName[]  and  const std::size_t kNameSize,
# with a 0 after the last byte (an empty file makes an array too).
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
# Sixteen bytes a line.
set(bytes "")
set(at 0)
while(at LESS digits)
  string(SUBSTRING "${hex}" ${at} 32 line)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," line "${line}")
  string(APPEND bytes "${line}\n")
  math(EXPR at "${at} + 32")
endwhile()
file(WRITE "${OUT}.tmp"
"// Made by web/embed_file.cmake from ${IN}: edit that file, not this one.
#include <cstddef>
namespace web::embedded {
extern const unsigned char ${NAME}[] = {
${bytes}0x00};
extern const std::size_t ${NAME}Size = ${size};
}  // namespace web::embedded
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
