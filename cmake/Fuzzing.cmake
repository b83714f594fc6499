# Fuzz targets, each declared by one line:
#
#   talvo_fuzz_target(NAME CORPUS RUNS LIBRARY...)
#
# NAME.cc, in the folder that declares it, defines LLVMFuzzerTestOneInput and
# is linked with the LIBRARYs. Its seeds are fuzz/corpus/CORPUS/ and its
# saved findings fuzz/regressions/CORPUS/. RUNS is how many inputs
# scripts/fuzz.sh gives it by default. With TALVO_FUZZ (clang) it is a
# libFuzzer program; in a test build it is a replay program that the test
# NAME_replay (label fuzz) runs over the seeds and the saved findings; in any
# other build it is not built.
#
# The build folder's fuzz_targets.txt lists every target, one a line as
# "NAME CORPUS RUNS PROGRAM", for scripts/fuzz.sh.
function(talvo_fuzz_target name corpus runs)
  if(NOT runs MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "talvo_fuzz_target(${name}): RUNS must be a whole number, not '${runs}'")
  endif()
  if(NOT TALVO_FUZZ AND NOT BUILD_TESTING)
    return()
  endif()
  set(fuzz_dir ${PROJECT_SOURCE_DIR}/fuzz)
  add_executable(${name} ${name}.cc)
  target_link_libraries(${name} PRIVATE ${ARGN})
  if(TALVO_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${fuzz_dir}/replay_main.cc)
    target_link_libraries(${name} PRIVATE talvo_test_code_options)
    add_test(NAME ${name}_replay
      COMMAND ${name} ${fuzz_dir}/corpus/${corpus} ${fuzz_dir}/regressions/${corpus})
    set_tests_properties(${name}_replay PROPERTIES LABELS fuzz ${TALVO_TEST_PROPERTIES})
  endif()
  set_property(GLOBAL APPEND PROPERTY TALVO_FUZZ_TARGETS "${name} ${corpus} ${runs} $<TARGET_FILE:${name}>")
endfunction()

# Writes fuzz_targets.txt once every folder has declared its targets.
function(_talvo_write_fuzz_targets)
  get_property(lines GLOBAL PROPERTY TALVO_FUZZ_TARGETS)
  list(JOIN lines "\n" content)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_targets.txt CONTENT "${content}\n")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _talvo_write_fuzz_targets)
