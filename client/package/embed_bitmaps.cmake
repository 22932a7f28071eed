# Build step: turns the palette PNGs into a C++ source of byte arrays, so that the pictures
# travel inside libtelvo without any resource system. Run as
#   cmake -DOUT=<file.cpp> -DIMAGES=<a.png;b.png> -P embed_bitmaps.cmake
# Each image is found under its file name without extension (the upper-case class name).
set(body "// Generated from client/package/bitmaps by embed_bitmaps.cmake; do not edit.\n")
string(APPEND body "#include \"client/package/palette_bitmaps.h\"\n\nnamespace telvo::client {\nnamespace {\n")
set(table "")
set(i 0)
foreach(image IN LISTS IMAGES)
  get_filename_component(name ${image} NAME_WE)
  file(READ ${image} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char kImage${i}[] = {${bytes}};\n")
  string(APPEND table "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(kImage${i}), sizeof kImage${i})},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nconst std::vector<TPaletteBitmap>& PaletteBitmaps() {\n")
string(APPEND body "  static const std::vector<TPaletteBitmap> kBitmaps = {\n${table}  };\n  return kBitmaps;\n}\n\n}  // namespace telvo::client\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
