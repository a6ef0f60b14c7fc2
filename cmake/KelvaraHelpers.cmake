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

# The file version of every executable and library the build makes (the stand-in for a Windows
# version resource): an ELF note ".note.kelvara.version" assembled from cmake/file_version_note.S.
set(KELVARA_FILE_VERSION "2020.5.3.2" CACHE STRING "File version (major.minor.build.revision) of every built file")
if(NOT KELVARA_FILE_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "KELVARA_FILE_VERSION must be four numbers a.b.c.d, not '${KELVARA_FILE_VERSION}'")
endif()
set(version_note_parts
  KELVARA_FILE_VERSION_MAJOR=${CMAKE_MATCH_1} KELVARA_FILE_VERSION_MINOR=${CMAKE_MATCH_2}
  KELVARA_FILE_VERSION_BUILD=${CMAKE_MATCH_3} KELVARA_FILE_VERSION_REVISION=${CMAKE_MATCH_4})
enable_language(ASM)
add_library(kelvara_version_note OBJECT ${CMAKE_CURRENT_LIST_DIR}/file_version_note.S)
target_compile_definitions(kelvara_version_note PRIVATE ${version_note_parts})

# kelvara_add_version_notes(DIR): gives the note to every executable and shared library defined in
# DIR and the folders below it. Called once at the end of the top-level CMakeLists, so that a
# target added anywhere later gets it without asking.
function(kelvara_add_version_notes dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      target_sources(${target} PRIVATE $<TARGET_OBJECTS:kelvara_version_note>)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    kelvara_add_version_notes(${subdir})
  endforeach()
endfunction()
