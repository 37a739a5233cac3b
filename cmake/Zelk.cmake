# Shared build helpers.
#
# zelk_add_gtest(<name> SOURCES ... [LIBS ...] [ENV xvfb|pulse|netns ...] [LABELS ...] [TIMEOUT s]
#                [COST s] [SERIAL])
#   A GoogleTest executable registered with ctest as one test, skipped when every test it ran skipped
#   (zelk/testing/run_all.hpp). ENV wraps the run in the test
#   environments of scripts/testenv (a private X server, a PulseAudio null sink, a network namespace),
#   innermost last. COST is about how many seconds the test takes on a loaded two-core machine, given
#   for the long ones so that ctest starts them first instead of leaving one to run alone at the end.
set(ZELK_TESTENV_DIR ${CMAKE_SOURCE_DIR}/scripts/testenv)
# One GStreamer plugin registry for the whole run, in the build folder, made by the fixture test
# "gst_registry" (tests/gst_registry) before the tests that need it. The programs the tests start inherit
# it even where they get a fresh HOME, so GStreamer does not scan every plugin again for each of them.
set(ZELK_GST_REGISTRY ${CMAKE_BINARY_DIR}/gst-registry.bin)
set(ZELK_GST_REGISTRY_ENV "GST_REGISTRY_1_0=${ZELK_GST_REGISTRY};GST_REGISTRY=${ZELK_GST_REGISTRY}")

# Registers `cmd` as test `name`, wrapped in the test environments and with the common properties.
function(_zelk_register_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT;COST" "COMMAND;ENV;LABELS" ${ARGN})
  set(cmd)
  foreach(env ${T_ENV})
    list(APPEND cmd ${ZELK_TESTENV_DIR}/with-${env})
  endforeach()
  list(APPEND cmd ${T_COMMAND})
  add_test(NAME ${name} COMMAND ${cmd})
  # A time limit only stops a hung test (every wait inside a test ends when what it waits for has died).
  # On a loaded 2-core machine the browser and X tests take several times as long as on an idle one,
  # so no limit is below 600 s.
  if(NOT T_TIMEOUT OR T_TIMEOUT LESS 600)
    set(T_TIMEOUT 600)
  endif()
  # Exit code 77 is a run that could not be made here (zelk::testing::kSkipped, the attacker harness's,
  # the end-to-end tests'): ctest counts it skipped, never passed.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}" SKIP_RETURN_CODE 77
    ENVIRONMENT "ZELK_SOURCE_DIR=${CMAKE_SOURCE_DIR};ZELK_BINARY_DIR=${CMAKE_BINARY_DIR};ZELK_LOG=;${ZELK_GST_REGISTRY_ENV}"
    FIXTURES_REQUIRED zelk_gst_registry)
  if(T_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
  if(T_COST)
    set_tests_properties(${name} PROPERTIES COST ${T_COST})
  endif()
endfunction()

function(zelk_add_gtest name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT;COST" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  if(NOT ZELK_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} zelk_testing GTest::gtest GTest::gmock zelk_gtest_main)
  # A test program's own sources (cases, fakes, fixtures) are compiled for build time, not speed: their
  # files go in as one unit, so the GoogleTest, Asio and Qt headers are read and their templates made
  # once per program, and at -Og, which halves the optimiser's work on the coroutine-heavy fake servers
  # while the code under test, in the libraries, stays optimised as shipped. The tests run as fast.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
  target_compile_options(${name} PRIVATE -Og)
  set(serial)
  if(T_SERIAL)
    set(serial SERIAL)
  endif()
  _zelk_register_test(${name} COMMAND $<TARGET_FILE:${name}> ENV ${T_ENV} LABELS ${T_LABELS} TIMEOUT ${T_TIMEOUT}
    COST ${T_COST} ${serial})
endfunction()

# zelk_add_script_test(<name> COMMAND ... [ENV ...] [LABELS ...] [TIMEOUT s] [COST s] [SERIAL])
#   A test that runs a script or program (node, python3, bash) under the same environments.
function(zelk_add_script_test name)
  if(NOT ZELK_BUILD_TESTS)
    return()
  endif()
  _zelk_register_test(${name} ${ARGN})
endfunction()

# zelk_host_module(<name> SOURCES ... [LIBS ...])
#   One module of the host agent as a static library zelk_host_<name>; the zelk-host executable
#   links every module registered this way.
function(zelk_host_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  add_library(zelk_host_${name} STATIC ${M_SOURCES})
  target_include_directories(zelk_host_${name} PUBLIC ${CMAKE_SOURCE_DIR}/host/src)
  target_link_libraries(zelk_host_${name} PUBLIC zelk_common ${M_LIBS})
  set_property(GLOBAL APPEND PROPERTY ZELK_HOST_MODULES zelk_host_${name})
endfunction()
