# The Modbus harnesses' shared part: the fixture, the servers' callbacks and
# the stand-in of the access library, linked with the stack's build for the
# variant (tcp or rtu), and the table libraries they load.
if(NOT TARGET ox-mb-characteristics-free-writable)
  # The tests' table library with a writable free group (the test build
  # makes it with the servers).
  add_library(ox-mb-characteristics-free-writable SHARED
    "${CMAKE_SOURCE_DIR}/modbus-server/tests/server/FreeWritableLibrary.cpp")
  set_target_properties(ox-mb-characteristics-free-writable PROPERTIES AUTOMOC OFF VERSION 4.0.0 SOVERSION 4)
  target_link_libraries(ox-mb-characteristics-free-writable PRIVATE ox-mb-characteristics-records)
endif()

function(ox_modbus_fuzzer name variant)
  string(TOUPPER ${variant} _VARIANT)
  set(_server "${CMAKE_SOURCE_DIR}/modbus-server/source/server")
  set(_tests "${CMAKE_SOURCE_DIR}/modbus-server/tests/server")
  set(_common "${CMAKE_SOURCE_DIR}/fuzz/common/modbus")
  ox_add_fuzzer(${name}
    SOURCES harness.cpp "${_common}/ModbusImage.cpp" "${_tests}/FuzzCoreIO.cpp"
            "${CMAKE_SOURCE_DIR}/platform/oxcoreio/include/CoreIO.h"
            "${_server}/Callbacks.cpp" "${_server}/ServerGlobals.cpp"
    LIBS ox-modbus-tables freemodbus-${variant} oxutil Qt5::Core Threads::Threads)
  foreach(_t fuzz_${name} fuzz_corpus_${name})
    if(TARGET ${_t})
      set_target_properties(${_t} PROPERTIES AUTOMOC ON)
      target_compile_definitions(${_t} PRIVATE OX_MB_${_VARIANT}
        OX_FUZZ_MB_LIBRARY="$<TARGET_FILE:ox-mb-characteristics>"
        OX_FUZZ_MB_SIBLING="$<TARGET_FILE:ox-mb-characteristics-tkv2600>"
        OX_FUZZ_MB_WRITABLE="$<TARGET_FILE:ox-mb-characteristics-free-writable>")
      target_include_directories(${_t} PRIVATE "${_common}" "${_server}" "${_tests}"
        "${CMAKE_SOURCE_DIR}/platform/oxcoreio/include"
        "${CMAKE_SOURCE_DIR}/external_shared/components/modules/source/modbus-image")
      add_dependencies(${_t} ox-mb-characteristics ox-mb-characteristics-tkv2600
        ox-mb-characteristics-free-writable)
    endif()
  endforeach()
endfunction()
