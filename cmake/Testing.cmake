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

# Every unit test executable registers its tests with
#   gtest_discover_tests(TARGET ${TALVO_GTEST_OPTIONS})
# The tests are listed when CTest starts, so that a cross build lists them
# through its emulator as well; the emulator's first start may create its
# environment (a Wine prefix), which can take minutes. A parameterised test
# is named by its parameter's name alone, without the value printed again.
set(TALVO_GTEST_OPTIONS DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 600 NO_PRETTY_VALUES
    PROPERTIES ${TALVO_TEST_PROPERTIES})
