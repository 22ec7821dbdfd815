# Run by cpack once it has packed, before it copies each package NAME to
# the build tree: NAME.sha256 goes there beside it, in sha256sum's format,
# so that `sha256sum -c NAME.sha256` checks it.  The External generator's
# description of what it packed (.json) is no package.
foreach(package ${CPACK_PACKAGE_FILES})
  get_filename_component(name ${package} NAME)
  if(NOT name MATCHES "\\.json$")
    file(SHA256 ${package} hash)
    file(WRITE ${CPACK_PACKAGE_DIRECTORY}/${name}.sha256 "${hash}  ${name}\n")
  endif()
endforeach()
