# ox_add_gtest(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>]
#              [LAUNCHER <script>] [ISOLATED <gtest filter>] [ENV <VAR=value>...] [UNITY]
#              [NO_PCH] [QT_DISPATCHER <gtest filter>]
#              [GROUPS <group> <gtest filter> [<group> <gtest filter>...]])
#
# Builds one GoogleTest executable and registers it with ctest as the entry
# <name>, which runs all of its cases in one process. Starting a sanitized
# program costs about a third of a CPU second (most of it the leak check at
# its end), more than most cases; one process per case made that cost the
# bulk of the test run.
#
# ISOLATED names the cases (a gtest filter: patterns separated by ':') that
# need a process of their own, because they check something a process does
# once (a message logged once, a counter or a persistent-record numbering
# that lives as long as the process). Each of them is a ctest entry of its
# own, named after the case; the batch entry leaves them out. With
# -DOX_TEST_PER_CASE=ON every case is an entry of its own (ctest -R <case>).
#
# GROUPS splits a long program into more entries, each a process of its
# own: the entry <name>.<group> runs the cases its filter names, the batch
# entry the rest. A program whose cases take minutes together would
# otherwise be one entry that a parallel run starts early and still waits
# for at its end; its groups run side by side.
#
# Every test runs with OX_NO_RT=1 and a private OX_ROOT below the build tree,
# so that no test touches the paths of the instrument. A LAUNCHER runs the
# executable (for discovery and for every test) as "<script> <program> <args>".
#
# NO_PCH: the program is compiled without the test programs' precompiled
# header (below); for programs that do not use Qt.
#
# QT_DISPATCHER runs the cases its filter names once more, in the entry
# <name>.qt_dispatcher, under Qt's own event dispatcher (QT_NO_GLIB=1, as
# the programs run), beside the run under GLib's, which Qt picks when the
# environment says nothing: the two tell a thread's state differently.
include(GoogleTest)

option(OX_TEST_PER_CASE "Register every GoogleTest case as a ctest entry of its own" OFF)
option(OX_TEST_UNITY "Compile the sources of the test programs marked UNITY in batches" ON)
set(OX_TEST_UNITY_BATCH 16 CACHE STRING "Sources per batch of a test program's unity build")

# --- the test programs' precompiled header ---------------------------------
# A typical test source spends more than half of its compile time parsing
# the same std, QtCore and GoogleTest headers (of its 145,000 preprocessed
# lines, about 117,000). One target makes a precompiled header of them,
# which every test program reuses (REUSE_FROM): one .gch of about 110 MB
# made once, rather than one per program. GCC uses a .gch only when it was
# made with the compile's own code-generation flags (-O level, -fPIC/-fPIE,
# the sanitizers) and with the macros it tests defined alike (here the
# _REENTRANT of log4cxx's flags); other macros (QT_TESTLIB_LIB, a test's
# paths) may differ. The making target has the test programs' flags, and a
# test program that lacks one of them gets it; a program that cannot use
# the header (-Winvalid-pch says why) compiles the header's text instead,
# which is slower but the same. The header holds only system headers: a
# source still includes what it uses (OX_PCH=OFF builds without it).
set(OX_TEST_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cmath> <condition_variable> <cstring> <functional>
  <limits> <map> <memory> <mutex> <set> <sstream> <string> <thread> <vector>
  <QtCore/QByteArray> <QtCore/QCoreApplication> <QtCore/QDateTime> <QtCore/QDeadlineTimer>
  <QtCore/QDir> <QtCore/QElapsedTimer> <QtCore/QFile> <QtCore/QFileInfo>
  <QtCore/QJsonArray> <QtCore/QJsonDocument> <QtCore/QJsonObject> <QtCore/QMetaType>
  <QtCore/QObject> <QtCore/QProcess> <QtCore/QString> <QtCore/QStringList>
  <QtCore/QThread> <QtCore/QTimer> <QtCore/QVariant>
  <gtest/gtest.h>)
if(OX_BUILD_TESTS AND OX_PCH)
  add_library(ox-test-pch OBJECT "${CMAKE_CURRENT_LIST_DIR}/pch/ox-test-pch.cpp")
  set_target_properties(ox-test-pch PROPERTIES AUTOMOC OFF)
  target_link_libraries(ox-test-pch PRIVATE Qt5::Core GTest::gtest)
  target_compile_options(ox-test-pch PRIVATE ${OX_UNOPTIMISED} ${LOG4CXX_CFLAGS_OTHER})
  target_precompile_headers(ox-test-pch PRIVATE ${OX_TEST_PCH_HEADERS})
endif()

function(ox_add_gtest name)
  if(NOT OX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "UNITY;NO_PCH" "LAUNCHER;ISOLATED;QT_DISPATCHER" "SOURCES;LIBS;LABELS;ENV;GROUPS" ${ARGN})
  list(LENGTH T_GROUPS _groups)
  math(EXPR _odd "${_groups} % 2")
  if(_odd)
    message(FATAL_ERROR "ox_add_gtest(${name}): GROUPS takes pairs of a group's name and its gtest filter")
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_options(${name} PRIVATE ${OX_UNOPTIMISED})
  if(OX_PCH AND NOT T_NO_PCH)
    # The macros the header was made with, for a program whose libraries
    # do not bring them (those that do get them twice, alike).
    target_compile_options(${name} PRIVATE ${LOG4CXX_CFLAGS_OTHER})
    target_precompile_headers(${name} REUSE_FROM ox-test-pch)
    # Most programs' moc file is empty (their sources define no QObject):
    # loading the header (about 2 CPU seconds) would cost it more than its
    # text.
    set_source_files_properties("${CMAKE_CURRENT_BINARY_DIR}/${name}_autogen/mocs_compilation.cpp"
      TARGET_DIRECTORY ${name} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
  # UNITY: the program's sources are compiled together, a batch at a time
  # (a unity build). Most of a test source's compile time goes into the
  # headers it shares with its neighbours (GoogleTest, Qt, the component's
  # own) and into the inline and template code they make, which each source
  # compiled again; a batch does it once (eight event-engine test sources:
  # 41 CPU seconds together, 122 one by one). Only for programs whose
  # sources keep no name to themselves (anonymous namespace, static) that
  # another of its sources also defines: such a name would clash, or, as an
  # overload, quietly serve the other source's calls; nor for one whose
  # fixtures in an anonymous namespace are bases of cases outside it (a
  # source included by the batch counts as a header to -Wsubobject-linkage).
  # OX_TEST_UNITY=OFF compiles every source on its own.
  if(T_UNITY AND OX_TEST_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${OX_TEST_UNITY_BATCH})
    # A batch includes its sources, so a fixture in a source's anonymous
    # namespace looks to -Wsubobject-linkage like a header's: each case
    # still sits in the same source as its fixture.
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  if(T_LAUNCHER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${T_LAUNCHER}")
  endif()
  set(_root "${CMAKE_BINARY_DIR}/test-roots/${name}")
  set(_env "OX_NO_RT=1" "OX_TEST_ROOT_BASE=${_root}" "OX_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
           "OX_BINARY_DIR=${CMAKE_BINARY_DIR}" ${T_ENV})

  if(OX_TEST_PER_CASE)
    set(_single "*")
  else()
    set(_single "${T_ISOLATED}")
    # The groups, then the batch: every case neither isolated nor in a
    # group, in one process. Its cases are named in its output;
    # scripts/test lists the slowest and the skipped ones.
    set(_entries)
    set(_grouped)
    while(T_GROUPS)
      list(POP_FRONT T_GROUPS _group _filter)
      add_test(NAME ${name}.${_group} COMMAND ${name} "--gtest_filter=${_filter}")
      list(APPEND _entries ${name}.${_group})
      list(APPEND _grouped "${_filter}")
    endwhile()
    set(_left "${_single}")
    foreach(_filter IN LISTS _grouped)
      if(_left)
        string(APPEND _left ":")
      endif()
      string(APPEND _left "${_filter}")
    endforeach()
    if(_left)
      add_test(NAME ${name} COMMAND ${name} "--gtest_filter=-${_left}")
    else()
      add_test(NAME ${name} COMMAND ${name})
    endif()
    list(APPEND _entries ${name})
    set_tests_properties(${_entries} PROPERTIES
      LABELS "${T_LABELS}" ENVIRONMENT "${_env}" TIMEOUT 600)
    # Without timings of an earlier run, ctest starts the entries in the
    # order of their cost: the programs that wait on other processes first.
    if("integration" IN_LIST T_LABELS OR "peer" IN_LIST T_LABELS)
      set_tests_properties(${_entries} PROPERTIES COST 20)
    else()
      set_tests_properties(${_entries} PROPERTIES COST 5)
    endif()
  endif()

  if(T_QT_DISPATCHER)
    add_test(NAME ${name}.qt_dispatcher COMMAND ${name} "--gtest_filter=${T_QT_DISPATCHER}")
    set_tests_properties(${name}.qt_dispatcher PROPERTIES
      LABELS "${T_LABELS}" ENVIRONMENT "${_env};QT_NO_GLIB=1" TIMEOUT 600 COST 5)
  endif()

  if(_single)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS NO_PRETTY_VALUES
                         TEST_FILTER "${_single}")
    # gtest_discover_tests hands PROPERTIES on as separate words, which
    # splits a list value such as ENVIRONMENT. The properties are therefore
    # set by a script of our own that ctest runs after the discovered tests
    # are added.
    set(_props "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
    file(WRITE "${_props}"
      "if(${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES\n"
      "    LABELS [==[${T_LABELS}]==]\n"
      "    ENVIRONMENT [==[${_env}]==]\n"
      "    TIMEOUT 120)\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_props}")
  endif()
endfunction()
