# ombrelin_export_headers(<target> <base folder> <header or glob>...)
#
# Gives <target> an include folder of its own in the build tree holding only
# the headers named, at their paths under <base folder> (so they are still
# included as "CoreAudio/AudioServer.h"). A header belongs to one target: one
# already exported by an earlier call is left to that target. Whatever links
# <target> sees exactly these headers, so an include of a layer that is not
# linked fails to compile.
function(ombrelin_export_headers target base)
  set(root "${CMAKE_BINARY_DIR}/include/${target}")
  get_property(owned GLOBAL PROPERTY OMBRELIN_EXPORTED_HEADERS)
  foreach(pattern IN LISTS ARGN)
    file(GLOB headers RELATIVE "${base}" CONFIGURE_DEPENDS "${base}/${pattern}")
    if(NOT headers)
      message(FATAL_ERROR "${target}: no header matches ${base}/${pattern}")
    endif()
    foreach(header IN LISTS headers)
      if("${base}/${header}" IN_LIST owned)
        continue()
      endif()
      list(APPEND owned "${base}/${header}")
      get_filename_component(folder "${root}/${header}" DIRECTORY)
      file(MAKE_DIRECTORY "${folder}")
      file(CREATE_LINK "${base}/${header}" "${root}/${header}" SYMBOLIC)
    endforeach()
  endforeach()
  set_property(GLOBAL PROPERTY OMBRELIN_EXPORTED_HEADERS "${owned}")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE "${root}")
  else()
    target_include_directories(${target} PUBLIC "${root}")
  endif()
endfunction()
