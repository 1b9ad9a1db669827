# CPack pre-build script: Debian wants manual pages compressed (gzip -9n, reproducible),
# whatever form the install rules put them in.
file(GLOB_RECURSE k4_pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/man*/*.[0-9]")
foreach(page IN LISTS k4_pages)
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cannot compress ${page}")
  endif()
endforeach()
