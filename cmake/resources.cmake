# Built-in resources, embedded from resources/ at build time. The files in
# resources/ are the only source of their bytes; the arrays are generated.
set(tw_resource_files
    ${PROJECT_SOURCE_DIR}/resources/styles.css
    ${PROJECT_SOURCE_DIR}/resources/logo.png
    ${PROJECT_SOURCE_DIR}/resources/manual.html)
set(tw_resources_generated ${PROJECT_BINARY_DIR}/generated/resources_data.cpp)

add_custom_command(
  OUTPUT ${tw_resources_generated}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT=${tw_resources_generated}
          -P ${PROJECT_SOURCE_DIR}/cmake/embed_resources.cmake
  DEPENDS ${tw_resource_files} ${PROJECT_SOURCE_DIR}/cmake/embed_resources.cmake
  COMMENT "Embedding resources/styles.css, logo.png and manual.html"
  VERBATIM)

# The test compares the embedded bytes with the files they came from. A source
# property works before the test target exists, which is created later.
set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/serve/resources_test.cpp
  PROPERTIES COMPILE_DEFINITIONS "TW_SOURCE_DIR=\"${PROJECT_SOURCE_DIR}\"")
