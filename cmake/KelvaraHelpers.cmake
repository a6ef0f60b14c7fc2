# kelvara_module(NAME SOURCES ... [DEPS ...]): a static library kelvara_NAME whose headers are
# included as "NAME/header.h" from src/.
function(kelvara_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kelvara_${name} STATIC ${ARG_SOURCES})
  target_include_directories(kelvara_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(kelvara_${name} PUBLIC ${ARG_DEPS})
endfunction()

# Precompiled headers (GCC): each group's headers are parsed once, by the group's first target,
# and the group's other targets reuse that parse. Test and GUI files spend most of their compile
# time in GoogleTest, nlohmann::json, <regex> and Qt's headers, which a two-core machine feels.
# A target whose flags do not fit the group's parse falls back to the headers themselves
# (-Winvalid-pch says so), so the result is the same either way.
option(KELVARA_PCH "Precompile the headers most test and GUI files include" ON)
set(KELVARA_PCH_tests
  <gtest/gtest.h> <nlohmann/json.hpp> <regex> <filesystem> <fstream> <sstream> <string> <vector>
  <thread> <chrono> <functional> <map> <set> <random> <algorithm> <atomic> <mutex>)
set(KELVARA_PCH_qt_library
  <QApplication> <QWidget> <QPainter> <QString> <QLineEdit> <QCheckBox> <QComboBox> <QDialog>
  <QTimer> <QMouseEvent> <QKeyEvent> <QScreen> <QImage> <QPixmap> <QMenu> <QRegularExpressionValidator>
  <string> <vector> <functional> <memory>)
# The main frame links Qt's D-Bus module, which defines _REENTRANT: a parse of its own.
set(KELVARA_PCH_qt_frame ${KELVARA_PCH_qt_library})

# kelvara_use_pch(TARGET GROUP): TARGET compiles with GROUP's precompiled headers.
function(kelvara_use_pch target group)
  if(NOT KELVARA_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  get_property(owner GLOBAL PROPERTY KELVARA_PCH_OWNER_${group})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${KELVARA_PCH_${group}})
    set_property(GLOBAL PROPERTY KELVARA_PCH_OWNER_${group} ${target})
  endif()
  target_compile_options(${target} PRIVATE -Winvalid-pch)
endfunction()

# kelvara_test(NAME SOURCES ... [DEPS ...]): one GoogleTest executable, each case its own CTest test
# (cases run in parallel, each in its own process with its own machine root).
function(kelvara_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kelvara_testsupport ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # -pthread for every test program alike: GLib's flags bring it to some, it defines _REENTRANT,
  # and the shared precompiled headers fit only programs compiled with the same definitions.
  target_compile_options(${name} PRIVATE -pthread)
  kelvara_use_pch(${name} tests)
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
