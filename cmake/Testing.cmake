# The test machinery: GoogleTest for the unit tests, Python for the end-to-end
# suites. Included when BUILD_TESTING is on.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

if(CMAKE_CROSSCOMPILING)
  # There is no GoogleTest library for the target system: Debian's GoogleTest
  # sources (package googletest) are built with the cross compiler, as part
  # of this build and only as far as the tests need them.
  set(TALVO_GOOGLETEST_SOURCE_DIR /usr/src/googletest
      CACHE PATH "GoogleTest sources, built for the tests of a cross build")
  if(NOT EXISTS ${TALVO_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest sources in ${TALVO_GOOGLETEST_SOURCE_DIR} "
                        "(Debian package googletest)")
  endif()
  set(INSTALL_GTEST OFF)
  add_subdirectory(${TALVO_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest
                   EXCLUDE_FROM_ALL SYSTEM)
  # Its warnings are not this project's to fix.
  set_target_properties(gtest gtest_main PROPERTIES COMPILE_WARNING_AS_ERROR OFF)
  target_link_libraries(gtest_main INTERFACE talvo_test_code_options)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# Properties of every test that runs a program built here: under Wine, the
# Wine session of the build (see tests/CMakeLists.txt).
set(TALVO_TEST_PROPERTIES)
if(CMAKE_CROSSCOMPILING)
  set(TALVO_TEST_PROPERTIES FIXTURES_REQUIRED wine_session)
endif()

# CTest runs tests side by side (the test presets' jobs). A test that needs
# the machine to itself adds these properties: one whose verdict hangs on a
# timing window or a time-out that a busy machine can miss, a benchmark's
# small run, a program under Valgrind. CTest then starts it only when no
# other test runs, and none beside it.
set(TALVO_RUN_ALONE RUN_SERIAL TRUE)

# Every test has a label that says what kind it is, for `ctest -L LABEL`:
#   unit     GoogleTest tests of the libraries, in-process
#   fuzz     the fuzz targets replayed over their seeds and saved findings
#   e2e      Python suites that run the built programs as processes
#   hostile  those of the e2e suites that play a hostile peer or user
#   valgrind the client session under Valgrind's memcheck (also e2e)
#   browser  the web console's page in headless Chromium (also e2e)
#   package  the Linux packages and the manual pages
#   bench    the benchmarks, run briefly to see that they work
# and in the Windows build every test is labelled windows as well: all of
# them run under Wine. A directory's labels go to each test within it, except
# to a test with a WORKING_DIRECTORY of its own (CTest then no longer counts
# it as the directory's): those add TALVO_PLATFORM_LABELS themselves.
set(TALVO_PLATFORM_LABELS)
if(CMAKE_CROSSCOMPILING AND WIN32)
  set(TALVO_PLATFORM_LABELS windows)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY LABELS windows)
endif()

# Every unit test executable, once declared and linked, is handed to
#   talvo_unit_tests(TARGET)
# which registers its tests: they are listed when CTest starts, so that a
# cross build lists them through its emulator as well; the emulator's first
# start may create its environment (a Wine prefix), which can take minutes. A
# parameterised test is named by its parameter's name alone, without the value
# printed again.
#
# The presets compile a few files at a time as one unit (a unity build):
# each file of a test program instantiates much of GoogleTest and GoogleMock
# again, which one unit does once; each file's helpers therefore have names
# of their own. A test program's units are smaller than a library's, so that
# its larger files keep both cores busy.
set(TALVO_GTEST_OPTIONS DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 600 NO_PRETTY_VALUES
    PROPERTIES LABELS unit ${TALVO_TEST_PROPERTIES})
function(talvo_unit_tests target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE 4)
  gtest_discover_tests(${target} ${TALVO_GTEST_OPTIONS})
endfunction()
