# The start-up launcher: plain C++ (no Qt), its own library so that the program's main and the
# tests' probe program run the same start-up decision.
if(NOT TARGET kelvara_install)
  message(STATUS "kelvara_launcher: the install module is not there yet; the launcher is left out")
  return()
endif()
add_library(kelvara_launcher STATIC ${CMAKE_CURRENT_LIST_DIR}/startup_launcher.cpp)
target_include_directories(kelvara_launcher PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(kelvara_launcher PUBLIC kelvara_platform kelvara_install)
