# Run by cpack after it made the .zip, which holds the files in the order
# their folder lists them: that differs from one file system to another.
# The .zip is made again here, its entries in the order of their names and
# every time in them SOURCE_DATE_EPOCH (cpack_project.cmake set it).
set(tree "${CPACK_TOPLEVEL_DIRECTORY}")
foreach(zip IN LISTS CPACK_PACKAGE_FILES)
  file(GLOB_RECURSE entries LIST_DIRECTORIES false RELATIVE "${tree}"
       "${tree}/${CPACK_PACKAGE_FILE_NAME}/*")
  list(SORT entries)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${zip}" --format=zip
                          -- ${entries}
                  WORKING_DIRECTORY "${tree}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not pack ${zip} again: ${status}")
  endif()
endforeach()
