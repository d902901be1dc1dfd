# ombrelin_add_tests(<folder> LIBS <targets...>)
# Every <folder>/*_test.cpp becomes its own test executable. Files named
# *_rt_test.cpp hold the real-time and concurrency tests: they get the
# "realtime" label, which the ThreadSanitizer build runs. Every test runs on
# the simulated devices, so that a desktop's real ones are never touched; the
# PipeWire tests choose PipeWire themselves, on a private session.
function(ombrelin_add_tests folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS "${folder}/*_test.cpp")
  foreach(src IN LISTS test_sources)
    get_filename_component(name "${src}" NAME_WE)
    add_executable(${name} "${src}")
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} OmbrelinTestSupport GTest::gmock_main)
    set(labels unit)
    if(name MATCHES "_rt_test$")
      set(labels realtime)
    endif()
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${labels}" TIMEOUT 1200 ENVIRONMENT "OMBRELIN_AUDIO_BACKEND=simulated")
  endforeach()
endfunction()
