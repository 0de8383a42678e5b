# One static library per source folder. The sources are found by glob so a new
# file needs no edit here; CONFIGURE_DEPENDS makes the build notice it.
function(corvane_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  if(NOT sources)
    set(sources ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# How long ctest gives one test, or the listing of a program's tests, before
# it counts as hung. The time a test takes grows with the machine's load;
# only a hung one meets this, even where every core is busy many times over.
set(CORVANE_TEST_TIMEOUT 1800)

# Every folder under tests/<label>/ becomes one GoogleTest program whose tests
# carry that label; its main (tests/support/main) gives them a home of their own.
function(corvane_test_folders label)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND NOT child MATCHES "/(support|fixtures|lib)$")
      get_filename_component(area ${child} NAME)
      file(GLOB sources CONFIGURE_DEPENDS ${child}/*_test.cpp)
      if(sources)
        set(exe ${label}_${area})
        add_executable(${exe} ${sources})
        target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock corvane_test_main)
        target_compile_definitions(${exe} PRIVATE
          CORVANE_BINARY="$<TARGET_FILE:corvane>"
          CORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
          CORVANE_BUILD_DIR="${CMAKE_BINARY_DIR}")
        gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${CORVANE_TEST_TIMEOUT}
          PROPERTIES LABELS ${label} TIMEOUT ${CORVANE_TEST_TIMEOUT})
        add_dependencies(tests_${label} ${exe})
      endif()
    endif()
  endforeach()
endfunction()
