# Module libraries of one's own, and the programs that load them; part of the quillor
# package (docs/module-kit.md), and used by quillor's own tree.
#
#   quillor_add_module_library(NAME SOURCE...)
#
# A shared library NAME (libNAME.so) of module kinds, which `quillor run --modules` and a
# scenario's `moduleLibraries` load, as the bench library does for a test. Its sources name
# their kinds with QUILLOR_MODULE_LIBRARY (modules/module_library.h), which records the kit
# version they were built against. The library is compiled with the kit's headers and flags
# (quillor::module_api) and links none of the kit's libraries: its code reaches the kit's in
# the program that loads it, which holds one copy of the kit and exports it. Its own symbols
# are hidden but for its one entry (QUILLOR_MODULE_LIBRARY gives it default visibility), so
# that its calls to its own code stay in it: a program that loads it and also compiles the
# same sources in (a test of the modules on a stack of one's own) runs the library's code for
# the library's kinds, never its own copy of it.
#
#   quillor_add_module_host(TARGET)
#
# Makes the executable TARGET a program that loads module libraries: it links the whole kit
# (quillor::bench and the libraries below it, every object of them, so that whatever a
# library calls is there) and exports its symbols, as the quillor program does.
include_guard(GLOBAL)

function(quillor_add_module_library name)
  if(NOT ARGN)
    message(FATAL_ERROR "quillor_add_module_library(${name}): give the library's sources")
  endif()
  add_library(${name} MODULE ${ARGN})
  target_link_libraries(${name} PRIVATE quillor::module_api)
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

function(quillor_add_module_host target)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(${target} PRIVATE quillor::bench)
  set(archives)
  foreach(library quillor::bench quillor::modules quillor::driver quillor::platform)
    list(APPEND archives "$<TARGET_FILE:${library}>")
  endforeach()
  target_link_options(${target} PRIVATE "LINKER:--whole-archive" ${archives}
                      "LINKER:--no-whole-archive")
endfunction()
