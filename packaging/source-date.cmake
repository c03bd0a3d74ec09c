# Read by cpack before it makes the Debian package (CPACK_PROJECT_CONFIG_FILE): the package's
# times are the date of the changelog's latest entry, as Debian's own builds take it, unless
# SOURCE_DATE_EPOCH is set already. CPack's DEB generator gives that time to every file in the
# package and to every member of the archive, so two builds of the same program give the
# same bytes.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(
    COMMAND dpkg-parsechangelog -l "${CPACK_AMBREL_CHANGELOG}" -S Timestamp
    OUTPUT_VARIABLE _timestamp ERROR_VARIABLE _error RESULT_VARIABLE _result
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  if(NOT _result EQUAL 0 OR NOT _timestamp MATCHES "^[0-9]+$")
    message(FATAL_ERROR
      "the date of the latest entry of ${CPACK_AMBREL_CHANGELOG}: dpkg-parsechangelog says "
      "\"${_timestamp}\" (${_result}): ${_error}")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${_timestamp})
endif()
