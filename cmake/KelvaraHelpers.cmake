# kelvara_module(NAME SOURCES ... [DEPS ...]): a static library kelvara_NAME whose headers are
# included as "NAME/header.h" from src/.
function(kelvara_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kelvara_${name} STATIC ${ARG_SOURCES})
  target_include_directories(kelvara_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(kelvara_${name} PUBLIC ${ARG_DEPS})
endfunction()

# kelvara_test(NAME SOURCES ... [DEPS ...]): one GoogleTest executable, each case its own CTest test
# (cases run in parallel, each in its own process with its own machine root).
function(kelvara_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kelvara_testsupport ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KELVARA_BUILD_DIR=${CMAKE_BINARY_DIR};KELVARA_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
