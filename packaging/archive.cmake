# Packs the staged installation as cpack's External generator hands it
# over: the static Linux builds as a .tar.gz (and from it an .rpm and an
# Arch package, packaging/linux_packages.cmake), the Windows build as a .zip.
# CPack's own archives carry the packer's user and, in a zip, the local
# time; these carry owner and group 0, names in sorted order and every
# time at SOURCE_DATE_EPOCH, so the same commit packs to the same bytes
# whoever packs it, wherever and whenever.
set(epoch $ENV{SOURCE_DATE_EPOCH})
set(stage ${CPACK_TEMPORARY_DIRECTORY})
set(top ${CPACK_PACKAGE_FILE_NAME})

# The files as the installation left them, sorted as bytes; their
# modes are kept, as the install made them (the program 0755, the rest
# 0644).
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${stage} ${stage}/*)
list(SORT files)
execute_process(COMMAND touch -h -d @${epoch} ${files} ${stage}
                WORKING_DIRECTORY ${stage} COMMAND_ERROR_IS_FATAL ANY)

if(CPACK_TESTREN_ARCHIVE STREQUAL "zip")
  set(package ${CPACK_TOPLEVEL_DIRECTORY}/${top}.zip)
  file(REMOVE ${package})
  # -X leaves out the owner and the extra times; the zip's own times are
  # local, so the zone is fixed.
  set(ENV{TZ} UTC0)
  execute_process(COMMAND zip -X -q -9 ${package} ${files}
                  WORKING_DIRECTORY ${stage} COMMAND_ERROR_IS_FATAL ANY)
else()
  # One folder named like the archive, as statically linked tools ship.
  set(package ${CPACK_TOPLEVEL_DIRECTORY}/${top}.tar.gz)
  file(REMOVE_RECURSE ${CPACK_TOPLEVEL_DIRECTORY}/tree)
  file(MAKE_DIRECTORY ${CPACK_TOPLEVEL_DIRECTORY}/tree)
  file(RENAME ${stage} ${CPACK_TOPLEVEL_DIRECTORY}/tree/${top})
  execute_process(
    COMMAND tar --sort=name --owner=0 --group=0 --numeric-owner
            --mtime=@${epoch} --format=gnu -cf ${top}.tar ${top}
    WORKING_DIRECTORY ${CPACK_TOPLEVEL_DIRECTORY}/tree
    COMMAND_ERROR_IS_FATAL ANY)
  file(RENAME ${CPACK_TOPLEVEL_DIRECTORY}/tree/${top} ${stage})
  # -n: no name or time in gzip's header.
  execute_process(COMMAND gzip -9nf ${top}.tar
                  WORKING_DIRECTORY ${CPACK_TOPLEVEL_DIRECTORY}/tree
                  COMMAND_ERROR_IS_FATAL ANY)
  file(RENAME ${CPACK_TOPLEVEL_DIRECTORY}/tree/${top}.tar.gz ${package})
endif()
set(CPACK_EXTERNAL_BUILT_PACKAGES ${package})
if(CPACK_TESTREN_ARCHIVE STREQUAL "tar.gz")
  include(${CMAKE_CURRENT_LIST_DIR}/linux_packages.cmake)
endif()
