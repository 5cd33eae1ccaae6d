# The certification authorities compiled into the program: the static library
# quilvane_ca_bundle exposes `extern const unsigned char quilvane_ca_bundle[]`
# and `extern const std::size_t quilvane_ca_bundle_size` (PEM bytes).
# QUILVANE_CA_BUNDLE names a PEM file; when empty, Debian's Mozilla roots are
# concatenated when the build runs.
#
# Run as a script (cmake -DCA_OUTPUT=... -DCA_INPUTS=a;b -P ca_bundle.cmake) it
# writes the concatenation, one newline between certificates.
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED CA_OUTPUT)
  set(bundle "")
  foreach(input IN LISTS CA_INPUTS)
    file(READ ${input} pem)
    string(APPEND bundle "${pem}")
    if(NOT pem MATCHES "\n$")
      string(APPEND bundle "\n")
    endif()
  endforeach()
  file(WRITE ${CA_OUTPUT}.part "${bundle}")
  file(RENAME ${CA_OUTPUT}.part ${CA_OUTPUT})
  return()
endif()

set(QV_MOZILLA_CA_DIR /usr/share/ca-certificates/mozilla)

if(QUILVANE_CA_BUNDLE)
  if(NOT EXISTS ${QUILVANE_CA_BUNDLE})
    message(FATAL_ERROR "QUILVANE_CA_BUNDLE names ${QUILVANE_CA_BUNDLE}, which does not exist")
  endif()
  qv_embed(quilvane_ca_bundle SYMBOL quilvane_ca_bundle INPUT ${QUILVANE_CA_BUNDLE})
else()
  file(GLOB qv_ca_files CONFIGURE_DEPENDS ${QV_MOZILLA_CA_DIR}/*.crt)
  list(SORT qv_ca_files)
  if(NOT qv_ca_files)
    message(FATAL_ERROR "No certification authorities to compile in: QUILVANE_CA_BUNDLE is empty and "
                        "${QV_MOZILLA_CA_DIR}/*.crt has no files (install ca-certificates or set "
                        "QUILVANE_CA_BUNDLE to a PEM file)")
  endif()
  set(qv_ca_pem ${CMAKE_CURRENT_BINARY_DIR}/ca_bundle.pem)
  add_custom_command(
    OUTPUT ${qv_ca_pem}
    COMMAND ${CMAKE_COMMAND} -DCA_OUTPUT=${qv_ca_pem} "-DCA_INPUTS=${qv_ca_files}"
            -P ${PROJECT_SOURCE_DIR}/cmake/ca_bundle.cmake
    DEPENDS ${qv_ca_files} ${PROJECT_SOURCE_DIR}/cmake/ca_bundle.cmake
    VERBATIM)
  qv_embed(quilvane_ca_bundle SYMBOL quilvane_ca_bundle INPUT ${qv_ca_pem})
endif()
