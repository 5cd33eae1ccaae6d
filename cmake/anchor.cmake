# The anchor root compiled into the bootstrap.
#
# Included from tools/publish (after quilvane-publish exists), it defines:
#   quilvane_anchor           static library: quilvane_anchor_root[], quilvane_anchor_root_size
#                             (header "quilvane/anchor_root.hpp")
#   quilvane_dev_anchor_info  INTERFACE: QUILVANE_DEV_KEYS_DIR (empty for a release anchor)
#                             and QUILVANE_ANCHOR_ROOT_FILE, for end-to-end tests
# from the document named by QUILVANE_ROOT_DOCUMENT. The document is verified by
# quilvane-publish before it is embedded: a file that is not an anchor root fails
# the build. Without a document, a development key set and root are generated in
# the build tree at build time; they are not for distribution.
#
# Run as a script (cmake -P), it is that verification step:
#   -DPUBLISH=<quilvane-publish> -DDOCUMENT=<root file> -DSTAMP=<file touched on success>

set(QUILVANE_ANCHOR_BYTES 1106)

if(CMAKE_SCRIPT_MODE_FILE)
  # An anchor lives exactly 365 days, and the clock must be inside them: one not valid yet or
  # already expired would build a bootstrap that refuses every decision.
  execute_process(
    COMMAND ${PUBLISH} root verify --anchor ${DOCUMENT}
    RESULT_VARIABLE status
    OUTPUT_VARIABLE version
    ERROR_VARIABLE failure
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "QUILVANE_ROOT_DOCUMENT ${DOCUMENT} is not an anchor root: ${failure} "
                        "(make one with quilvane-publish root init)")
  endif()
  if(NOT version STREQUAL "1")
    message(FATAL_ERROR "QUILVANE_ROOT_DOCUMENT ${DOCUMENT} is a root of version ${version}; "
                        "the anchor must be version 1 (made by quilvane-publish root init)")
  endif()
  file(SIZE ${DOCUMENT} size)
  if(NOT size EQUAL QUILVANE_ANCHOR_BYTES)
    message(FATAL_ERROR "QUILVANE_ROOT_DOCUMENT ${DOCUMENT} holds ${size} bytes; an anchor root holds "
                        "${QUILVANE_ANCHOR_BYTES} (made by quilvane-publish root init)")
  endif()
  file(TOUCH ${STAMP})
  return()
endif()

set(anchor_dir ${CMAKE_BINARY_DIR}/anchor)
file(MAKE_DIRECTORY ${anchor_dir})

if(QUILVANE_ROOT_DOCUMENT)
  get_filename_component(anchor_document "${QUILVANE_ROOT_DOCUMENT}" ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
  if(NOT EXISTS ${anchor_document} OR IS_DIRECTORY ${anchor_document})
    message(FATAL_ERROR "QUILVANE_ROOT_DOCUMENT ${anchor_document} is not a file")
  endif()
  set(dev_keys_dir "")
  message(STATUS "Anchor root: ${anchor_document}")
else()
  set(dev_keys_dir ${CMAKE_BINARY_DIR}/dev-keys)
  set(anchor_document ${anchor_dir}/dev-root.json)

  # Dates fixed once per build tree (midnight UTC, 365 days, like a release anchor),
  # renewed when the root gets old so the tests never run under an expired root.
  string(TIMESTAMP now_epoch "%s" UTC)
  set(renew_epoch 0)
  if(QUILVANE_DEV_ROOT_EPOCH)
    math(EXPR renew_epoch "${QUILVANE_DEV_ROOT_EPOCH} + 300 * 86400")
  endif()
  if(NOT QUILVANE_DEV_ROOT_EPOCH OR now_epoch GREATER_EQUAL renew_epoch)
    math(EXPR issued_epoch "${now_epoch} / 86400 * 86400")
    set(QUILVANE_DEV_ROOT_EPOCH ${issued_epoch} CACHE INTERNAL "issuedAt of the development anchor")
  endif()
  math(EXPR expires_epoch "${QUILVANE_DEV_ROOT_EPOCH} + 365 * 86400")
  # string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set: the one date formatter CMake has.
  set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} ${QUILVANE_DEV_ROOT_EPOCH})
  string(TIMESTAMP dev_issued "%Y-%m-%dT%H:%M:%SZ" UTC)
  set(ENV{SOURCE_DATE_EPOCH} ${expires_epoch})
  string(TIMESTAMP dev_expires "%Y-%m-%dT%H:%M:%SZ" UTC)
  if(saved_epoch STREQUAL "")
    unset(ENV{SOURCE_DATE_EPOCH})
  else()
    set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
  endif()

  message(WARNING "QUILVANE_ROOT_DOCUMENT is not set: this build compiles in a DEVELOPMENT anchor root "
                  "(${dev_issued} to ${dev_expires}), generated with the keys in ${dev_keys_dir}. "
                  "It is not for distribution.")

  # A key set is generated once; a half-written one (no summary) is started afresh.
  add_custom_command(
    OUTPUT ${dev_keys_dir}/public-keys.json
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${dev_keys_dir}
    COMMAND quilvane-publish keys new ${dev_keys_dir}
    COMMENT "Generating the development key set (not for distribution)"
    VERBATIM)
  add_custom_command(
    OUTPUT ${anchor_document}
    COMMAND quilvane-publish root init --keys ${dev_keys_dir} --issued ${dev_issued} --expires ${dev_expires}
            --out ${anchor_document}
    DEPENDS ${dev_keys_dir}/public-keys.json
    COMMENT "Signing the development anchor root (not for distribution)"
    VERBATIM)
endif()

set(anchor_stamp ${anchor_dir}/verified.stamp)
add_custom_command(
  OUTPUT ${anchor_stamp}
  COMMAND ${CMAKE_COMMAND} -DPUBLISH=$<TARGET_FILE:quilvane-publish> -DDOCUMENT=${anchor_document}
          -DSTAMP=${anchor_stamp} -P ${PROJECT_SOURCE_DIR}/cmake/anchor.cmake
  DEPENDS ${anchor_document} quilvane-publish ${PROJECT_SOURCE_DIR}/cmake/anchor.cmake
  COMMENT "Verifying the anchor root ${anchor_document}"
  VERBATIM)

qv_embed(quilvane_anchor SYMBOL quilvane_anchor_root INPUT ${anchor_document} DEPENDS ${anchor_stamp})
file(WRITE ${anchor_dir}/include/quilvane/anchor_root.hpp.in
     "#pragma once\n"
     "// The anchor root document compiled into the program (quilvane_anchor).\n"
     "#include <cstddef>\n"
     "extern const unsigned char quilvane_anchor_root[];\n"
     "extern const std::size_t quilvane_anchor_root_size;\n")
configure_file(${anchor_dir}/include/quilvane/anchor_root.hpp.in ${anchor_dir}/include/quilvane/anchor_root.hpp
               COPYONLY)
target_include_directories(quilvane_anchor PUBLIC ${anchor_dir}/include)

add_library(quilvane_dev_anchor_info INTERFACE)
target_compile_definitions(quilvane_dev_anchor_info INTERFACE QUILVANE_DEV_KEYS_DIR="${dev_keys_dir}"
                                                              QUILVANE_ANCHOR_ROOT_FILE="${anchor_document}")
# Linking it builds the anchor, and with it the development keys, first.
target_link_libraries(quilvane_dev_anchor_info INTERFACE quilvane_anchor)
