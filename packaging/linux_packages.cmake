# Included by packaging/archive.cmake once a static build's tarball is
# packed: the same program, manual and licence as an .rpm (rpmbuild and
# packaging/testren.rpmbuild) and as an Arch package (makepkg and
# packaging/PKGBUILD), each built from the tarball as a distribution builds
# from a release.  Both tools take every time from SOURCE_DATE_EPOCH.
set(arch ${CPACK_TESTREN_ARCH})
set(version ${CPACK_PACKAGE_VERSION})
get_filename_component(tarball_dir ${package} DIRECTORY)
get_filename_component(tarball_name ${package} NAME)
set(packaging ${CPACK_TESTREN_SOURCE_DIR}/packaging)

# The developer's own ~/.rpmmacros and, below, ~/.makepkg.conf are not
# read: the packages depend on the tools alone.
set(home ${CPACK_TOPLEVEL_DIRECTORY}/home)
file(MAKE_DIRECTORY ${home})

set(rpm_dir ${CPACK_TOPLEVEL_DIRECTORY}/rpm)
file(REMOVE_RECURSE ${rpm_dir})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env HOME=${home}
          ${CPACK_TESTREN_RPMBUILD} -bb --quiet --target ${arch}
          --define "_topdir ${rpm_dir}" --define "_sourcedir ${tarball_dir}"
          --define "_rpmdir ${rpm_dir}"
          --define "_build_name_fmt %{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}.rpm"
          ${packaging}/testren.rpmbuild
  OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "rpmbuild failed (${status}):\n${log}")
endif()
set(rpm ${rpm_dir}/testren-${version}-1.${arch}.rpm)
if(NOT EXISTS ${rpm})
  message(FATAL_ERROR "rpmbuild made no ${rpm}: are Version and Release in "
          "packaging/testren.rpmbuild ${version} and 1?")
endif()

# makepkg writes the folder it ran in into the package (.BUILDINFO), so it
# runs in one fixed folder whatever the build tree; it refuses to run as
# root, so under root it runs as nobody.  Another build packing at the
# same moment has the folder for a second; one that was stopped may have
# left it behind.
set(makepkg_dir /tmp/testren-makepkg)
foreach(try RANGE 30)
  execute_process(COMMAND mkdir -m 0755 ${makepkg_dir} RESULT_VARIABLE taken
                  ERROR_QUIET)
  if(taken EQUAL 0)
    break()
  endif()
  execute_process(COMMAND sleep 1)
endforeach()
if(NOT taken EQUAL 0)
  message(FATAL_ERROR "${makepkg_dir} is in use: another build is packing "
          "the Arch package, or one was stopped and left it; remove it once "
          "no build is running")
endif()
# The sum of the tarball just packed in place of the placeholder.
file(READ ${packaging}/PKGBUILD recipe)
file(SHA256 ${package} sum)
string(REPLACE "sha256sums_${arch}=('SKIP')" "sha256sums_${arch}=('${sum}')"
       filled "${recipe}")
if(filled STREQUAL recipe)
  file(REMOVE_RECURSE ${makepkg_dir})
  message(FATAL_ERROR "packaging/PKGBUILD has no sha256sums_${arch}=('SKIP')")
endif()
file(WRITE ${makepkg_dir}/PKGBUILD "${filled}")
file(COPY_FILE ${package} ${makepkg_dir}/${tarball_name})
set(as_user)
execute_process(COMMAND id -u OUTPUT_VARIABLE uid
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(uid EQUAL 0)
  execute_process(COMMAND id -g nobody OUTPUT_VARIABLE gid
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND chown -R nobody:${gid} ${makepkg_dir})
  set(as_user setpriv --reuid=nobody --regid=${gid} --clear-groups)
endif()
set(arch_package testren-${version}-1-${arch}.pkg.tar.zst)
execute_process(
  COMMAND ${as_user} ${CMAKE_COMMAND} -E env --unset=XDG_CONFIG_HOME
          HOME=${makepkg_dir} CARCH=${arch} PKGEXT=.pkg.tar.zst
          "PACKAGER=${CPACK_PACKAGE_CONTACT}"
          ${CPACK_TESTREN_MAKEPKG} --nocolor
  WORKING_DIRECTORY ${makepkg_dir}
  OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE status)
if(status EQUAL 0 AND EXISTS ${makepkg_dir}/${arch_package})
  file(COPY_FILE ${makepkg_dir}/${arch_package}
       ${CPACK_TOPLEVEL_DIRECTORY}/${arch_package})
endif()
file(REMOVE_RECURSE ${makepkg_dir})
if(NOT status EQUAL 0)
  message(FATAL_ERROR "makepkg failed (${status}):\n${log}")
endif()
if(NOT EXISTS ${CPACK_TOPLEVEL_DIRECTORY}/${arch_package})
  message(FATAL_ERROR "makepkg made no ${arch_package}: are pkgver and "
          "pkgrel in packaging/PKGBUILD ${version} and 1?")
endif()

list(APPEND CPACK_EXTERNAL_BUILT_PACKAGES ${rpm}
     ${CPACK_TOPLEVEL_DIRECTORY}/${arch_package})
