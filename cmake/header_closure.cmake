# The headers of the source tree that a list of headers includes, directly or through others:
# the kit an author's project is given is its entry headers and what they need, no more.
#
#   quillor_header_closure(OUT ROOT HEADER...)
#
# Sets OUT to the headers under ROOT (paths relative to it, as the include lines name them)
# that the HEADERs are or include, following every `#include "..."` that names a header
# under ROOT; a name that is no file under ROOT (a generated header, one of another project)
# is left out. Each header read is a configure dependency, so that an include added to one
# reconfigures the build.
function(quillor_header_closure out root)
  set(todo ${ARGN})
  set(seen)
  while(todo)
    list(POP_FRONT todo header)
    if(header IN_LIST seen OR NOT EXISTS "${root}/${header}")
      continue()
    endif()
    list(APPEND seen "${header}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${root}/${header}")
    file(STRINGS "${root}/${header}" lines REGEX "^#include \"[^\"]+\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
      list(APPEND todo "${included}")
    endforeach()
  endwhile()
  list(SORT seen)
  set(${out} ${seen} PARENT_SCOPE)
endfunction()
