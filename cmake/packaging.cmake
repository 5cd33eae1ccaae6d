# What ships and how: `cmake --install` lays out the two programs with their desktop entry,
# icon, manual pages and Debian documents; CPack turns that into one Debian package per component:
#   bootstrap -> quilvane-bootstrap (section games), publish -> quilvane-publish (section devel).
# Tests, the test build of the program and development keys have no install rule.
include(GNUInstallDirs)

set(QUILVANE_PACKAGE_VERSION "0.1.0" CACHE STRING "Version of the Debian packages")
set(QUILVANE_PACKAGE_MAINTAINER "Quilvane release engineering <release@quilvane.invalid>" CACHE STRING
    "Maintainer of the Debian packages")

find_program(QUILVANE_GZIP gzip REQUIRED)
set(qv_packaging_dir ${CMAKE_BINARY_DIR}/packaging)
set(qv_data_dir ${PROJECT_SOURCE_DIR}/data)

# qv_gzip(output input): Debian wants manual pages and changelogs compressed, without the time
# stamp gzip would otherwise write, so that two builds give the same package.
function(qv_gzip output input)
  add_custom_command(OUTPUT ${output}
    COMMAND ${QUILVANE_GZIP} -9nc ${input} > ${output}
    DEPENDS ${input} VERBATIM)
endfunction()

set(QUILVANE_DEB_SOURCE quilvane)
set(QUILVANE_DEB_VERSION ${QUILVANE_PACKAGE_VERSION})
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${qv_packaging_dir}/changelog @ONLY)
qv_gzip(${qv_packaging_dir}/changelog.gz ${qv_packaging_dir}/changelog)
set(qv_packaging_outputs ${qv_packaging_dir}/changelog.gz)
# The release tool's page is made from its own --help of every verb, dated from the changelog.
add_custom_command(OUTPUT ${qv_packaging_dir}/quilvane-publish.1
  COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:quilvane-publish> -DTEMPLATE=${qv_data_dir}/man/quilvane-publish.1.in
          -DCHANGELOG=${PROJECT_SOURCE_DIR}/packaging/changelog.in -DOUT=${qv_packaging_dir}/quilvane-publish.1
          -P ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
  DEPENDS quilvane-publish ${qv_data_dir}/man/quilvane-publish.1.in ${PROJECT_SOURCE_DIR}/packaging/changelog.in
          ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
  VERBATIM)
qv_gzip(${qv_packaging_dir}/quilvane-bootstrap.1.gz ${qv_data_dir}/man/quilvane-bootstrap.1)
qv_gzip(${qv_packaging_dir}/quilvane-publish.1.gz ${qv_packaging_dir}/quilvane-publish.1)
list(APPEND qv_packaging_outputs ${qv_packaging_dir}/quilvane-bootstrap.1.gz ${qv_packaging_dir}/quilvane-publish.1.gz)
add_custom_target(qv_packaging_documents ALL DEPENDS ${qv_packaging_outputs})

# qv_ship(component program): the program, its manual page and the Debian documents
# every package carries under its own name.
function(qv_ship component program)
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
  install(FILES ${qv_packaging_dir}/${program}.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${qv_packaging_dir}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${program} COMPONENT ${component})
endfunction()

qv_ship(bootstrap quilvane-bootstrap)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quilvane-bootstrap.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME quilvane-bootstrap
        COMPONENT bootstrap)
install(FILES ${qv_data_dir}/quilvane.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT bootstrap)
install(FILES ${qv_data_dir}/icons/quilvane.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT bootstrap)
# Desktops without an SVG loader look for bitmaps, 48 pixels at least. They are renderings of the
# SVG, kept beside it: `rsvg-convert -w N -h N quilvane.svg -o quilvane-N.png`.
foreach(size 48 128 256)
  install(FILES ${qv_data_dir}/icons/quilvane-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME quilvane.png COMPONENT bootstrap)
endforeach()
qv_ship(publish quilvane-publish)

# Shipped programs resolve every symbol at start, so their relocations can be read-only.
foreach(program quilvane-bootstrap quilvane-publish)
  target_link_options(${program} PRIVATE -Wl,-z,relro,-z,now)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quilvane)
set(CPACK_PACKAGE_VERSION ${QUILVANE_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR Quilvane)
set(CPACK_PACKAGE_CONTACT ${QUILVANE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
configure_file(${PROJECT_SOURCE_DIR}/packaging/strip.cmake.in ${qv_packaging_dir}/strip.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${qv_packaging_dir}/strip.cmake)
set(CPACK_COMPONENTS_ALL bootstrap publish)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE ${QUILVANE_DEB_SOURCE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUILVANE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps names the runtime packages of every library the programs link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_BOOTSTRAP_PACKAGE_NAME quilvane-bootstrap)
set(CPACK_DEBIAN_BOOTSTRAP_PACKAGE_SECTION games)
# The failure dialog is zenity, started by name.
set(CPACK_DEBIAN_BOOTSTRAP_PACKAGE_DEPENDS zenity)
set(CPACK_COMPONENT_BOOTSTRAP_DESCRIPTION
    "updater and starter of the Quilvane game launcher
Each time it runs, the bootstrap brings the Quilvane launcher up to date from
the signed update service, checks every downloaded byte against signed release
metadata before installing it into a fresh directory, and starts the launcher.
When no verified launcher is left it explains why in a dialog.")

set(CPACK_DEBIAN_PUBLISH_PACKAGE_NAME quilvane-publish)
set(CPACK_DEBIAN_PUBLISH_PACKAGE_SECTION devel)
# Token keys go through the p11-kit proxy module unless a URI names a module.
set(CPACK_DEBIAN_PUBLISH_PACKAGE_RECOMMENDS p11-kit-modules)
set(CPACK_COMPONENT_PUBLISH_DESCRIPTION
    "release tool for the Quilvane update service
The release engineers' tool makes signing keys and root documents, signs and
checks channel decisions, and checks manifests and canonical JSON documents,
with the protocol library the Quilvane bootstrap verifies them with.")

include(CPack)

if(NOT QUILVANE_FUZZ)
  add_subdirectory(tests/packaging)
endif()
