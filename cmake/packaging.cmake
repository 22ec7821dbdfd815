# Installing testren, and packing it: a .deb from the Linux build, a .zip
# from the Windows build, a .tar.gz from the static Linux builds.
include(GNUInstallDirs)

option(TESTREN_DEB "Lay the installation out as a Debian package wants it" OFF)
option(TESTREN_TARBALL "Pack a static build as testren-VERSION-linux-ARCH.tar.gz"
       OFF)
set(TESTREN_MAINTAINER "testren developers <testren@example.org>" CACHE STRING
    "Maintainer named in the packages")

if(WIN32 OR TESTREN_TARBALL)
  # One folder: the program, its manual, its licence.
  set(program_destination .)
else()
  set(program_destination ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS testren RUNTIME DESTINATION ${program_destination})

if(WIN32)
  find_tool(GROFF SEND_ERROR groff-base groff
            "the manual as text cannot be made without it")
  add_custom_command(OUTPUT testren.txt
    COMMAND ${CMAKE_COMMAND} -DGROFF=${GROFF}
            -DPAGE=${CMAKE_SOURCE_DIR}/man/testren.1
            -DTEXT=${CMAKE_BINARY_DIR}/testren.txt
            -P ${CMAKE_SOURCE_DIR}/cmake/man_to_text.cmake
    DEPENDS man/testren.1 cmake/man_to_text.cmake)
  add_custom_target(manual_text ALL DEPENDS testren.txt)
  install(FILES ${CMAKE_BINARY_DIR}/testren.txt DESTINATION .)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME testren-${PROJECT_VERSION}-win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
elseif(TESTREN_DEB)
  # CPack reads the program's type with file and its libraries with
  # dpkg-shlibdeps.
  find_tool(FILE_PROGRAM SEND_ERROR file file
            "the Debian package cannot be made without it")
  find_tool(DPKG_SHLIBDEPS SEND_ERROR dpkg-dev dpkg-shlibdeps
            "the Debian package cannot be made without it")
  # Debian wants the manual and the changelog compressed, without a time
  # stamp so that the package comes out the same every time.
  find_program(GZIP gzip REQUIRED)
  foreach(doc man/testren.1 packaging/changelog)
    get_filename_component(name ${doc} NAME)
    add_custom_command(OUTPUT ${name}.gz
      COMMAND ${GZIP} -9nc ${CMAKE_SOURCE_DIR}/${doc} > ${name}.gz
      DEPENDS ${doc})
    list(APPEND compressed ${CMAKE_BINARY_DIR}/${name}.gz)
  endforeach()
  add_custom_target(compressed_docs ALL DEPENDS ${compressed})
  install(FILES ${CMAKE_BINARY_DIR}/testren.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_BINARY_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME changelog.Debian.gz)
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TESTREN_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # CPack puts the summary line first.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Started in a folder that holds test1-0.in, test1-0.out, test1-1.in, ...
and given a count on standard input (echo 20 | testren), testren renames
every pair below the count: test1-K.in becomes .(K+1).in and test1-K.out
becomes .(K+1).out, in ascending order. It never replaces an existing
file, reports every rename that failed, and says so in its exit status.")
elseif(TESTREN_TARBALL)
  # As statically linked tools are shipped for Linux: one folder named
  # like the archive, the program, its manual page and its licence.
  install(FILES man/testren.1 LICENSE DESTINATION .)
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME
      testren-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  install(FILES man/testren.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_PACKAGE_NAME testren)
set(CPACK_PACKAGE_VENDOR "the testren developers")
set(CPACK_PACKAGE_CONTACT ${TESTREN_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "rename numbered test files in one go")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
include(CPack)
