# veldoran_embed(<target> <symbol> <file>): compiles the bytes of <file> into
# <target> as `const unsigned char <symbol>[]` and `const size_t <symbol>_size`.
# Generated at configure time; a change of the file re-runs the configuration.
function(veldoran_embed target symbol file)
  get_filename_component(abs "${file}" ABSOLUTE)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.c")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${abs}")
  file(READ "${abs}" hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR size "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n" body "${body}")
  file(WRITE "${out}.tmp" "#include <stddef.h>\n"
    "const unsigned char ${symbol}[] = {\n${body}0x00};\n"
    "const size_t ${symbol}_size = ${size};\n")
  file(COPY_FILE "${out}.tmp" "${out}" ONLY_IF_DIFFERENT)
  target_sources(${target} PRIVATE "${out}")
endfunction()
