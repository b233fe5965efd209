# Build-time settings that apply to every component: the compiler cache and
# the linker. Each is used when the tool is there and can be turned off on
# its own; the build is the same without them, only slower.
#
#   OX_CCACHE    compile through ccache when it is installed (ON)
#   OX_LINKER    auto (mold, then lld, then the compiler's default), mold,
#                lld or default
#   OX_PCH       compile the test programs with a precompiled header of the
#                std, QtCore and GoogleTest headers they share (ON)
#
# Include this file before the components.

option(OX_CCACHE "Compile through ccache when it is installed" ON)
option(OX_PCH "Compile the test programs with a precompiled header of the headers they share" ON)
set(OX_LINKER auto CACHE STRING "Linker: auto, mold, lld or default")
set_property(CACHE OX_LINKER PROPERTY STRINGS auto mold lld default)

# --- compiler cache -------------------------------------------------------
# Keyed so that a clone in another folder of the same machine hits: paths
# below the source tree (the build tree included, when it lies inside) are
# hashed relative to it, and the working directory is left out of the hash.
# The cache itself stays at ccache's default location, shared by every
# checkout. The sloppiness lets direct mode hash generated headers (moc,
# the code generator) that were written just before the compile. With the
# precompiled header, ccache caches a compile that uses it only when told
# that the header's own macros and __TIME__/__DATE__ need not be hashed
# (pch_defines, time_macros): the header is made from system headers alone,
# and ccache hashes the precompiled file itself.
if(OX_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER AND NOT CMAKE_C_COMPILER_LAUNCHER)
  find_program(OX_CCACHE_PROGRAM ccache)
  find_program(OX_ENV_PROGRAM env)
  if(OX_CCACHE_PROGRAM AND OX_ENV_PROGRAM)
    set(_ox_sloppiness include_file_mtime,include_file_ctime)
    if(OX_PCH)
      string(APPEND _ox_sloppiness ",pch_defines,time_macros")
    endif()
    set(_ox_launcher
      "${OX_ENV_PROGRAM}"
      "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}"
      "CCACHE_NOHASHDIR=1"
      "CCACHE_SLOPPINESS=${_ox_sloppiness}"
      "${OX_CCACHE_PROGRAM}")
    set(CMAKE_C_COMPILER_LAUNCHER ${_ox_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_ox_launcher})
    message(STATUS "Compiler cache: ${OX_CCACHE_PROGRAM}")
  endif()
endif()

# --- linker ---------------------------------------------------------------
include(CheckCXXSourceCompiles)
function(_ox_linker_works ld result)
  set(CMAKE_REQUIRED_LINK_OPTIONS "-fuse-ld=${ld}")
  check_cxx_source_compiles("int main() { return 0; }" _ox_ld_${ld})
  set(${result} ${_ox_ld_${ld}} PARENT_SCOPE)
endfunction()

set(OX_LINKER_USED default)
if(OX_LINKER STREQUAL "auto")
  set(_ox_candidates mold lld)
elseif(OX_LINKER STREQUAL "default")
  set(_ox_candidates)
else()
  set(_ox_candidates ${OX_LINKER})
endif()
foreach(_ld IN LISTS _ox_candidates)
  _ox_linker_works(${_ld} _ok)
  if(_ok)
    set(OX_LINKER_USED ${_ld})
    break()
  elseif(NOT OX_LINKER STREQUAL "auto")
    message(FATAL_ERROR "OX_LINKER=${OX_LINKER}: the compiler cannot link with -fuse-ld=${_ld}")
  endif()
endforeach()
if(NOT OX_LINKER_USED STREQUAL "default")
  add_link_options("-fuse-ld=${OX_LINKER_USED}")
endif()
message(STATUS "Linker: ${OX_LINKER_USED}")

# --- sources compiled without optimisation in the test build -------------
# The test programs' own sources and the generated code spend most of their
# compile time in the optimiser (GoogleTest's macros, the generated per-key
# code, under the sanitizers' checks), and little of the tests' run time. In
# the Debug build (scripts/test) they are compiled with -O0; the libraries
# under test keep the build type's flags. The sanitizers check -O0 code as
# well. Use: target_compile_options(<target> PRIVATE ${OX_UNOPTIMISED}).
set(OX_UNOPTIMISED "$<$<CONFIG:Debug>:-O0>")
