# Run by cpack on the .deb's tree before it packs it: what Debian wants of a
# package and cmake --install leaves out. gzip -n keeps the name and time
# out of the compressed files, so that they are the same in every build.
set(usr "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr")
set(source "${CPACK_QUILLORN_SOURCE_DIR}/package")
set(doc "${usr}/share/doc/quillorn")
file(MAKE_DIRECTORY "${doc}" "${usr}/share/lintian/overrides")

function(quillorn_gzip from to)
  execute_process(COMMAND gzip -n -9 -c "${from}" OUTPUT_FILE "${to}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${from}: ${status}")
  endif()
endfunction()

# Stripped as Debian strips a program, its .comment too: the separate debug
# file is the unstripped program in the build folder.
execute_process(COMMAND "${CPACK_QUILLORN_STRIP}" --remove-section=.comment
                        --remove-section=.note "${usr}/bin/quillorn"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "strip ${usr}/bin/quillorn: ${status}")
endif()

set(man "${usr}/share/man/man1/quillorn.1")
quillorn_gzip("${man}" "${man}.gz")
file(REMOVE "${man}")
quillorn_gzip("${source}/changelog" "${doc}/changelog.gz")
file(COPY_FILE "${source}/copyright" "${doc}/copyright")
file(COPY_FILE "${source}/lintian-overrides"
     "${usr}/share/lintian/overrides/quillorn")
# Whatever the umask of the clone and of this run.
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${usr}/*")
foreach(entry "${usr}" ${entries})
  if(IS_DIRECTORY "${entry}")
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
file(CHMOD "${man}.gz" "${doc}/changelog.gz" "${doc}/copyright"
     "${usr}/share/lintian/overrides/quillorn"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
