# Run by cpack after it has made the Debian package (CPACK_POST_BUILD_SCRIPTS): each member
# of the package's ar archive (debian-binary, control.tar, data.tar) gets the mode 100644 in
# its header, as dpkg-deb writes it. CPack takes the mode from the member's file, which the
# builder's umask narrows, so the package's bytes would depend on it. Only the header's mode
# field (8 bytes at 40 in each 60-byte member header) is written, in place.
find_program(_dd dd REQUIRED)
foreach(_package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT _package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${_package}" _size)
  file(READ "${_package}" _magic LIMIT 8)
  if(NOT _magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${_package} is not an ar archive")
  endif()
  set(_at 8)
  while(_at LESS _size)
    file(READ "${_package}" _header OFFSET ${_at} LIMIT 60)
    string(SUBSTRING "${_header}" 48 10 _member_size)
    string(STRIP "${_member_size}" _member_size)
    string(SUBSTRING "${_header}" 58 2 _end)
    if(NOT _member_size MATCHES "^[0-9]+$" OR NOT _end STREQUAL "`\n")
      message(FATAL_ERROR "${_package}: no ar member header at byte ${_at}")
    endif()
    math(EXPR _mode_at "${_at} + 40")
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E echo_append "100644  "
      COMMAND ${_dd} "of=${_package}" bs=1 seek=${_mode_at} conv=notrunc status=none
      RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "${_package}: writing the mode of the member at byte ${_at} failed (${_rc})")
    endif()
    math(EXPR _at "${_at} + 60 + ${_member_size} + ${_member_size} % 2")
  endwhile()
endforeach()
