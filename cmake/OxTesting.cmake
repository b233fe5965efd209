# ox_add_gtest(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>]
#              [LAUNCHER <script>])
#
# Builds one GoogleTest executable and registers each of its tests with ctest.
# Every test runs with OX_NO_RT=1 and a private OX_ROOT below the build tree,
# so that no test touches the paths of the instrument. A LAUNCHER runs the
# executable (for discovery and for every test) as "<script> <program> <args>".
include(GoogleTest)

function(ox_add_gtest name)
  if(NOT OX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "LAUNCHER" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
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
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS)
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
