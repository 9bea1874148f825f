# Writes a header that holds files as byte arrays, so that the program carries
# its page with it. Run as: cmake -DOUT=header -DFILES="a;b" -P EmbedWebFiles.cmake
# Each file becomes `vt::web::k<Name>` (index.html: kIndexHtml, app.js: kAppJs).
set(text "// Generated from tools/vtliveviewer/web at build time; do not edit.\n#pragma once\n\nnamespace vt::web {\n")
foreach(file ${FILES})
  get_filename_component(name ${file} NAME)
  string(REGEX REPLACE "[^A-Za-z0-9]+" ";" parts "${name}")
  set(symbol "k")
  foreach(part ${parts})
    string(SUBSTRING ${part} 0 1 first)
    string(SUBSTRING ${part} 1 -1 rest)
    string(TOUPPER ${first} first)
    string(APPEND symbol "${first}${rest}")
  endforeach()
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    " bytes "${bytes}")
  string(APPEND text "\ninline constexpr unsigned char ${symbol}[] = {\n    ${bytes}};\n")
endforeach()
string(APPEND text "\n}  // namespace vt::web\n")
# Only a change rewrites the header, so that nothing rebuilds for nothing.
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
