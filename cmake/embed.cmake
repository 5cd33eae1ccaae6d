# qv_embed(target SYMBOL name INPUT file): a static library exposing the file's
# bytes as `extern const unsigned char name[]` and `extern const std::size_t name_size`.
# The bytes are read when the build runs, so a changed input rebuilds the library.
function(qv_embed target)
  cmake_parse_arguments(E "" "SYMBOL;INPUT" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_embed.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${E_INPUT} -DOUTPUT=${out} -DSYMBOL=${E_SYMBOL}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${E_INPUT} ${E_DEPENDS} ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    VERBATIM)
  add_library(${target} STATIC ${out})
endfunction()
