# find_tool(VAR STATUS|FATAL_ERROR PACKAGE PROGRAM CONSEQUENCE [PATHS dir...])
# looks for PROGRAM.  Where it is missing, the message says what follows
# and which Debian package brings it: STATUS goes on without what needs
# it, FATAL_ERROR stops the configuration.
function(find_tool var level package program consequence)
  find_program(${var} ${program} ${ARGN})
  if(NOT ${var})
    message(${level} "${program} not found: ${consequence} (Debian: ${package})")
  endif()
endfunction()
