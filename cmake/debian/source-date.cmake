# Read by CPack before it builds a package: every time stamp in the package
# (file times, archive headers) is SOURCE_DATE_EPOCH, and when the
# environment does not set it, the date of the last commit, so that two
# builds of one commit give the same bytes wherever and whenever they run.
# Outside a git repository (a source archive) the times stay those of the
# build.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C "${CPACK_VORNEL_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0 AND epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  else()
    message(WARNING "no SOURCE_DATE_EPOCH and no commit date: the package keeps the build's times")
  endif()
endif()
