# ox_add_gtest(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>]
#              [LAUNCHER <script>] [BATCH <gtest filter>])
#
# Builds one GoogleTest executable and registers each of its tests with ctest.
# Every test runs with OX_NO_RT=1 and a private OX_ROOT below the build tree,
# so that no test touches the paths of the instrument. A LAUNCHER runs the
# executable (for discovery and for every test) as "<script> <program> <args>".
# BATCH runs the tests that match the filter in one process, as the single
# ctest entry <name>.batch: for large tables of cases that share nothing, where
# one process per case would cost more in start-up than the cases themselves.
include(GoogleTest)

function(ox_add_gtest name)
  if(NOT OX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "LAUNCHER;BATCH" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(T_LAUNCHER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${T_LAUNCHER}")
  endif()
  set(_root "${CMAKE_BINARY_DIR}/test-roots/${name}")
  # gtest_discover_tests hands PROPERTIES on as separate words, which splits
  # a list value such as ENVIRONMENT. The properties are therefore set by a
  # script of our own that ctest runs after the discovered tests are added.
  set(_env "OX_NO_RT=1" "OX_TEST_ROOT_BASE=${_root}" "OX_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
           "OX_BINARY_DIR=${CMAKE_BINARY_DIR}" ${T_ENV})
  if(T_BATCH)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS
                         TEST_FILTER "-${T_BATCH}")
    add_test(NAME ${name}.batch COMMAND ${name} "--gtest_filter=${T_BATCH}")
    set_tests_properties(${name}.batch PROPERTIES
      LABELS "${T_LABELS}" ENVIRONMENT "${_env}" TIMEOUT 600)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS)
  endif()
  set(_props "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  file(WRITE "${_props}"
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES\n"
    "    LABELS [==[${T_LABELS}]==]\n"
    "    ENVIRONMENT [==[${_env}]==]\n"
    "    TIMEOUT 120)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_props}")
endfunction()
