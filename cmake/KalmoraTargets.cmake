# Helpers shared by every subsystem's CMakeLists.txt.
include_guard(GLOBAL)
include(GoogleTest)

# Every subfolder of DIR that has a CMakeLists.txt joins the build, in name order.
function(kalmora_add_subfolders dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child} ${CMAKE_CURRENT_BINARY_DIR}/${child})
    endif()
  endforeach()
endfunction()

# kalmora_add_test(NAME SOURCES ... LIBS ...): one GoogleTest binary, its cases
# registered one by one with CTest under their plain names (no parameter dump appended),
# so that `ctest -R 'Name$'` finds a table row.
function(kalmora_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  # Rig headers (tests/rig) serve every test.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/rig)
  target_compile_definitions(${name} PRIVATE KALMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             KALMORA_BINARY_DIR="${CMAKE_BINARY_DIR}"
                                             KALMORA_PROCESS_LIBRARY="$<TARGET_FILE:kalmora_process>")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES})
endfunction()

# kalmora_add_fuzzer(NAME SOURCES ... LIBS ...): a libFuzzer target, built only
# in the fuzzing build; scripts/test runs every fuzz_* binary for a bounded time.
function(kalmora_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
endfunction()

# kalmora_add_bench(NAME SOURCES ... LIBS ...): a benchmark program under bench/.
function(kalmora_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# kalmora_use_daemon_rig(TARGET): builds tests/rig's daemon rig into TARGET, with the programs
# it installs into its private namespace (the daemon tests and the daemon benchmark use it).
# The test adapter comes from tests/framework, which the build must hold.
# ADAPTER names another adapter target to install in its place (the chip-ATM-card tests).
function(kalmora_use_daemon_rig target)
  cmake_parse_arguments(R "" "ADAPTER" "" ${ARGN})
  if(NOT R_ADAPTER)
    set(R_ADAPTER KalmoraTestAdapter)
  endif()
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/rig/DaemonRig.cpp
                                   ${CMAKE_SOURCE_DIR}/tests/rig/TlsClient.cpp)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/rig)
  target_link_libraries(${target} PRIVATE OpenSSL::SSL OpenSSL::Crypto kalmora_rig_process)
  target_compile_definitions(${target} PRIVATE KALMORA_DAEMON_BIN="$<TARGET_FILE:BankRendwickKalmora>"
                                               KALMORA_KEYTOOL="$<TARGET_FILE:KalmoraKeyTool>"
                                               KALMORA_TEST_ADAPTER="$<TARGET_FILE:${R_ADAPTER}>"
                                               KALMORA_RIG_KEEP_DIRS="${CMAKE_SOURCE_DIR}:${CMAKE_BINARY_DIR}")
  add_dependencies(${target} BankRendwickKalmora KalmoraKeyTool ${R_ADAPTER})
endfunction()

# kalmora_export_list(NAME FILE): the names of one exported set, one a line in FILE, as the
# list NAME; NAME_FILE holds FILE's path, so a test checks the set the adapters were linked with.
function(kalmora_export_list name file)
  file(STRINGS ${file} names)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  set(${name} ${names} CACHE INTERNAL "")
  set(${name}_FILE ${file} CACHE INTERNAL "")
endfunction()
