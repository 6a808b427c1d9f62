# Tests that play the answer server use cpp-httplib, which Debian ships as a shared library; the
# program itself never links it. Test targets exist only once tests/ has been read, so the link
# is added at the end of the top directory.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

function(brumeau_link_httplib_into_tests)
  get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR}/tests PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_libraries(${target} PRIVATE PkgConfig::HTTPLIB)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL brumeau_link_httplib_into_tests)
