# ombrelin_add_tests(<folder> LIBS <targets...> [NEEDS <needs...>])
# Every <folder>/*_test.cpp becomes its own test executable. Files named
# *_rt_test.cpp hold the real-time and concurrency tests: they get the
# "realtime" label, which the ThreadSanitizer build runs. Every test runs on
# the simulated devices, so that a desktop's real ones are never touched; the
# PipeWire tests choose PipeWire themselves, on a private session.
#
# What a test needs beyond its folder's libraries (a built bundle, the source
# tree's files, the generated models, ...) it names itself, in a line of its
# own source:
#   // Test needs: plugin-bundle source-tree
# Each need is a target made by ombrelin_test_need(); the test links it. The
# needs stay with the file when it moves, and a need nobody defined, or a
# folder without tests, stops the configuration instead of being skipped.
# A file holding Q_OBJECT is run through moc.

# ombrelin_test_need(<need> [LIBS <targets...>] [DEFINITIONS <defs...>]
#                    [DEPENDS <targets...>] [NEEDS <needs...>])
# Defines what a test naming <need> gets: libraries linked, definitions, and
# targets built before it (those that exist in this build).
function(ombrelin_test_need need)
  cmake_parse_arguments(ARG "" "" "LIBS;DEFINITIONS;DEPENDS;NEEDS" ${ARGN})
  set(target "ombrelin-test-needs-${need}")
  add_library(${target} INTERFACE)
  target_link_libraries(${target} INTERFACE ${ARG_LIBS})
  target_compile_definitions(${target} INTERFACE ${ARG_DEFINITIONS})
  foreach(other IN LISTS ARG_NEEDS)
    _ombrelin_test_need_target(${other} "${need}" other_target)
    target_link_libraries(${target} INTERFACE ${other_target})
  endforeach()
  foreach(dependency IN LISTS ARG_DEPENDS)
    # Dependencies of an interface library pass to whatever links it.
    if(TARGET ${dependency})
      add_dependencies(${target} ${dependency})
    endif()
  endforeach()
endfunction()

function(_ombrelin_test_need_target need who out)
  set(target "ombrelin-test-needs-${need}")
  if(NOT TARGET ${target})
    message(FATAL_ERROR "${who} needs \"${need}\", which no ombrelin_test_need() defines")
  endif()
  set(${out} ${target} PARENT_SCOPE)
endfunction()

function(ombrelin_add_tests folder)
  cmake_parse_arguments(ARG "" "" "LIBS;NEEDS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS "${folder}/*_test.cpp")
  if(NOT test_sources)
    message(FATAL_ERROR "ombrelin_add_tests(${folder}): no ${folder}/*_test.cpp")
  endif()
  foreach(src IN LISTS test_sources)
    get_filename_component(name "${src}" NAME_WE)
    add_executable(${name} "${src}")
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} OmbrelinTestSupport GTest::gmock_main)
    # The needs are read at configure time, so a changed line configures again.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${src}")
    file(STRINGS "${src}" need_lines REGEX "^// Test needs:")
    # A marker spelt another way would be passed over; it stops here instead.
    file(STRINGS "${src}" near_lines REGEX "^[ ]*//[ ]*[Tt][Ee][Ss][Tt][ ]*[Nn][Ee][Ee][Dd]")
    list(LENGTH need_lines need_count)
    list(LENGTH near_lines near_count)
    if(NOT need_count EQUAL near_count)
      message(FATAL_ERROR "${folder}/${name}.cpp: write its needs as \"// Test needs: <need> ...\"")
    endif()
    set(needs ${ARG_NEEDS})
    foreach(line IN LISTS need_lines)
      string(REGEX REPLACE "^// Test needs:" "" line "${line}")
      separate_arguments(line UNIX_COMMAND "${line}")
      list(APPEND needs ${line})
    endforeach()
    foreach(need IN LISTS needs)
      _ombrelin_test_need_target(${need} "${folder}/${name}.cpp" need_target)
      target_link_libraries(${name} PRIVATE ${need_target})
    endforeach()
    file(STRINGS "${src}" moc_lines REGEX "Q_OBJECT")
    if(moc_lines)
      set_target_properties(${name} PROPERTIES AUTOMOC ON)
    endif()
    set(labels unit)
    if(name MATCHES "_rt_test$")
      set(labels realtime)
    endif()
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${labels}" TIMEOUT 1200 ENVIRONMENT "OMBRELIN_AUDIO_BACKEND=simulated")
    set_property(GLOBAL APPEND PROPERTY OMBRELIN_REGISTERED_TESTS "${src}")
  endforeach()
endfunction()

# Stops the configuration when a *_test.cpp below <root> belongs to no
# ombrelin_add_tests() folder, so a test put in a new folder can't go unrun.
function(ombrelin_check_all_tests_registered root)
  file(GLOB_RECURSE all_tests CONFIGURE_DEPENDS "${root}/*_test.cpp")
  get_property(registered GLOBAL PROPERTY OMBRELIN_REGISTERED_TESTS)
  foreach(src IN LISTS all_tests)
    if(NOT src IN_LIST registered)
      message(FATAL_ERROR "${src} is not registered: its folder has no ombrelin_add_tests()")
    endif()
  endforeach()
endfunction()
