# Turns the files in resources/ into C++ byte arrays, so the program carries
# its style sheet, logo and manual without reading anything at run time.
#
# Run as: cmake -DSOURCE_DIR=<repository root> -DOUTPUT=<generated .cpp>
#               -P cmake/embed_resources.cmake

if(NOT SOURCE_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "embed_resources.cmake needs -DSOURCE_DIR=... and -DOUTPUT=...")
endif()

# file name in resources/ -> symbol in tarnwick::embedded
set(tw_resources
    "styles.css=styles_css"
    "logo.png=logo_png"
    "manual.html=manual_html")

string(REPEAT "[0-9a-f]" 32 line_pattern)

set(code "// Generated at build time from resources/ by cmake/embed_resources.cmake.\n")
string(APPEND code "// Do not edit: change the files in resources/ instead.\n")
string(APPEND code "#include <cstddef>\n\nnamespace tarnwick::embedded {\n")

foreach(entry IN LISTS tw_resources)
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 file_name)
  list(GET pair 1 symbol)
  set(path "${SOURCE_DIR}/resources/${file_name}")
  file(SIZE "${path}" size)
  # A zero-length array is not valid C++, and an empty resource is a mistake.
  if(size EQUAL 0)
    message(FATAL_ERROR "${path} is empty")
  endif()
  file(READ "${path}" hex HEX)
  # 16 bytes a line keeps the generated file readable in a diff or debugger.
  string(REGEX REPLACE "(${line_pattern})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND code "\n// resources/${file_name}, ${size} bytes\n")
  string(APPEND code "extern const unsigned char ${symbol}[${size}];\n")
  string(APPEND code "const unsigned char ${symbol}[${size}] = {\n${bytes}\n};\n")
  string(APPEND code "extern const std::size_t ${symbol}_size;\n")
  string(APPEND code "const std::size_t ${symbol}_size = ${size};\n")
endforeach()

string(APPEND code "\n}  // namespace tarnwick::embedded\n")

file(WRITE "${OUTPUT}" "${code}")
