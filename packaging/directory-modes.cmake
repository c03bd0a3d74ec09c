# Run by cpack after the install rules have filled its staging folder and before it makes
# the package (CPACK_PRE_BUILD_SCRIPTS): every folder there gets mode 0755. The install rules
# make folders with mkdir, which the builder's umask narrows (0700 under umask 077, 0775
# under umask 002), whatever default permissions they are given; the files get their modes
# from the rules themselves.
if(NOT IS_DIRECTORY "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  message(FATAL_ERROR "the staging folder \"${CPACK_TEMPORARY_INSTALL_DIRECTORY}\" is not a folder")
endif()
file(GLOB_RECURSE _entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
set(_folders "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
foreach(_entry IN LISTS _entries)
  if(IS_DIRECTORY "${_entry}" AND NOT IS_SYMLINK "${_entry}")
    list(APPEND _folders "${_entry}")
  endif()
endforeach()
file(CHMOD ${_folders} PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
