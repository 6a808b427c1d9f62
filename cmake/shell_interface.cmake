# The desktop-shell extension's interface, written once in data/org.corvane.Brumeau.xml. The X11
# stand-in and the benchmarks that serve it get its text compiled in, from the generated header
# "shell_interface_xml.h" (target brumeau_shell_interface); the tests' fake extension reads the
# file at SHELL_INTERFACE_FILE. Editing the file runs the configure step again.
set(SHELL_INTERFACE_FILE ${CMAKE_SOURCE_DIR}/data/org.corvane.Brumeau.xml)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${SHELL_INTERFACE_FILE})
file(READ ${SHELL_INTERFACE_FILE} SHELL_INTERFACE_TEXT)
string(FIND "${SHELL_INTERFACE_TEXT}" ")xml\"" closes)
if(NOT closes EQUAL -1)
  message(FATAL_ERROR "${SHELL_INTERFACE_FILE} holds )xml\", which ends the generated string")
endif()
set(SHELL_INTERFACE_HEADER_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/shell_interface_xml.h.in
               ${SHELL_INTERFACE_HEADER_DIR}/shell_interface_xml.h @ONLY)
add_library(brumeau_shell_interface INTERFACE)
target_include_directories(brumeau_shell_interface INTERFACE ${SHELL_INTERFACE_HEADER_DIR})
