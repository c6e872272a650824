# Shared helpers for the folder CMakeLists: every library and test executable is
# made from a glob of its folder, so adding a source file needs no CMake edit.

set(KVRN_WARNINGS -Wall -Wextra -Werror)

# Sources of DIR that are not tests (*_test.cpp).
function(kvrn_sources out dir)
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER all EXCLUDE REGEX "_test\\.cpp$")
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# A static, position-independent library from the non-test sources of the
# current folder; an INTERFACE library while the folder has none yet.
function(kvrn_static_library name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  kvrn_sources(src ${CMAKE_CURRENT_SOURCE_DIR})
  if(src)
    add_library(${name} STATIC ${src})
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_compile_options(${name} PRIVATE ${KVRN_WARNINGS})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# One GoogleTest executable from the *_test.cpp files of DIR (default: the
# current folder), discovered into CTest with LABEL.
function(kvrn_tests name)
  cmake_parse_arguments(A "" "LABEL;DIR" "DEPS;DEFS" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB src CONFIGURE_DEPENDS ${A_DIR}/*_test.cpp)
  if(NOT src OR NOT KVRN_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${src})
  # Test code is compiled without optimisation: the code under test lives in the
  # libraries, built with the build's own flags, and the build is much faster.
  target_compile_options(${name} PRIVATE ${KVRN_WARNINGS} -O0 -g1)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} kvrn_testing GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    KVRN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KVRN_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    KVRN_LIB_DIR="${CMAKE_BINARY_DIR}/lib"
    ${A_DEFS})
  # Every test file includes GoogleTest; compiling it once per executable
  # instead of once per file roughly halves the build of the tests.
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h> <string> <vector>
    <map> <functional> <thread> <chrono> <atomic> <mutex> <memory> <sstream>)
  gtest_discover_tests(${name} PROPERTIES LABELS ${A_LABEL} DISCOVERY_TIMEOUT 60)
endfunction()
