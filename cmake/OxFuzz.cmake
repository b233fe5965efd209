# Fuzz harnesses of the parsers of outside input.
#
#   ox_add_fuzzer(<name> SOURCES <files...> LIBS <targets...> [INCLUDES <folders...>])
#
# A harness is one source defining LLVMFuzzerTestOneInput (and, if it needs
# one, LLVMFuzzerInitialize) that hands the input to the project's own
# parsing code. Its corpus - seeds and every input that once failed - lives
# in fuzz/<name>/corpus.
#
# With OX_FUZZ=ON (clang; scripts/fuzz configures such a build) every
# harness is a libFuzzer program fuzz_<name>, and the whole tree is compiled
# with the coverage instrumentation, AddressSanitizer and UBSan.
#
# In the test build (OX_BUILD_TESTS) every harness is also linked with a
# small driver that runs each file of its corpus once: the ctest entry
# fuzz_corpus_<name> keeps every input that once failed from failing again.
option(OX_FUZZ "Build the libFuzzer harnesses (needs clang)" OFF)

if(OX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "OX_FUZZ needs clang (CC=clang CXX=clang++); scripts/fuzz sets it up")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Leaks inside the libraries are suppressed by fuzz/common/lsan.supp.
set(OX_FUZZ_SANITIZER_ENV
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0"
  "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/fuzz/common/lsan.supp:print_suppressions=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

function(ox_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  set(_corpus "${CMAKE_SOURCE_DIR}/fuzz/${name}/corpus")
  if(NOT IS_DIRECTORY "${_corpus}")
    message(FATAL_ERROR "fuzz harness ${name}: no corpus folder ${_corpus}")
  endif()
  if(OX_FUZZ)
    add_executable(fuzz_${name} ${F_SOURCES})
    target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
    target_include_directories(fuzz_${name} PRIVATE "${CMAKE_SOURCE_DIR}/fuzz/common" ${F_INCLUDES})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY OX_FUZZERS ${name})
  endif()
  if(OX_BUILD_TESTS AND NOT OX_FUZZ)
    add_executable(fuzz_corpus_${name} ${F_SOURCES} "${CMAKE_SOURCE_DIR}/fuzz/common/corpus_main.cpp")
    target_link_libraries(fuzz_corpus_${name} PRIVATE ${F_LIBS})
    target_include_directories(fuzz_corpus_${name} PRIVATE "${CMAKE_SOURCE_DIR}/fuzz/common" ${F_INCLUDES})
    add_test(NAME fuzz_corpus_${name} COMMAND fuzz_corpus_${name} "${_corpus}")
    set_tests_properties(fuzz_corpus_${name} PROPERTIES LABELS unit TIMEOUT 120
      ENVIRONMENT "OX_NO_RT=1;OX_TEST_ROOT_BASE=${CMAKE_BINARY_DIR}/test-roots/fuzz_corpus_${name};${OX_FUZZ_SANITIZER_ENV}")
  endif()
endfunction()
