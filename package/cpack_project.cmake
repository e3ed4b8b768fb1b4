# Read by cpack before it makes each package. Every time in a package is
# SOURCE_DATE_EPOCH, or where that is not set the last commit's, so that
# two builds of one commit make the same bytes. A .zip holds local times:
# UTC's, wherever it is made.
set(ENV{TZ} UTC)
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git log -1 --format=%ct
                  WORKING_DIRECTORY "${CPACK_QUILLORN_SOURCE_DIR}"
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status ERROR_QUIET)
  # Outside a clone, a fixed day: that of the first release.
  if(NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
    set(epoch 1799020800)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
