# find_tool(VAR LEVEL PACKAGE PROGRAM CONSEQUENCE [PATHS dir...]) looks for
# PROGRAM.  Where it is missing, a message of LEVEL says what follows and
# which Debian package brings it: STATUS goes on without what needs it;
# SEND_ERROR fails the configuration once every tool has been looked for,
# so that one run names all that is missing; FATAL_ERROR stops at once.
function(find_tool var level package program consequence)
  find_program(${var} ${program} ${ARGN})
  if(NOT ${var})
    message(${level} "${program} not found: ${consequence} (Debian: ${package})")
  endif()
endfunction()
