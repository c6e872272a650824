# The include layering of the tree, checked: cmake -DKVRN_ROOT=DIR -P check_layers.cmake
# fails, naming each offending include, when a folder includes one it must not.
#
# Libraries sit on the ones below them: base <- math, base <- net <- protocol <- device;
# bvh on math; sdk, the platform, on bvh; device on sdk. The apps are on top, testing/
# serves every test. A folder's tests (*_test.cpp, *_test_*.h, tests/) may use
# testing/, bvh/, bench/ helpers and the apps' headers as well.
cmake_minimum_required(VERSION 3.16)
if(NOT KVRN_ROOT)
  message(FATAL_ERROR "usage: cmake -DKVRN_ROOT=DIR -P check_layers.cmake")
endif()

set(layers base math net protocol bvh sdk device apps testing)
set(allowed_base "")
set(allowed_math base)
set(allowed_net base)
set(allowed_protocol net base)
set(allowed_bvh math base)
set(allowed_sdk bvh math base)
set(allowed_device sdk protocol net math base)
set(allowed_apps device sdk bvh protocol net math base)
set(allowed_testing device sdk bvh protocol net math base)
set(test_extra testing bvh bench apps)

set(failures 0)
foreach(layer ${layers})
  file(GLOB_RECURSE files LIST_DIRECTORIES false
       "${KVRN_ROOT}/${layer}/*.h" "${KVRN_ROOT}/${layer}/*.cpp")
  foreach(file ${files})
    file(RELATIVE_PATH rel "${KVRN_ROOT}" "${file}")
    set(allowed ${layer} ${allowed_${layer}})
    if(rel MATCHES "_test\\.cpp$" OR rel MATCHES "_test_[a-z_]*\\.h$" OR rel MATCHES "/tests/")
      list(APPEND allowed ${test_extra})
    endif()
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line ${includes})
      set(target "")
      if(line MATCHES "#[ \t]*include[ \t]*\"([A-Za-z0-9_]+)/")
        set(target ${CMAKE_MATCH_1})
      elseif(line MATCHES "#[ \t]*include[ \t]*<fbsdk/")
        set(target sdk)
      endif()
      # Other first components are standard or outside headers ("gtest/...").
      if(target STREQUAL "" OR NOT (target IN_LIST layers OR target MATCHES "^(tests|bench|fuzz)$"))
        continue()
      endif()
      if(NOT target IN_LIST allowed)
        message("${rel}: ${layer}/ may not include ${target}/: ${line}")
        math(EXPR failures "${failures} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} include(s) against the layering")
endif()
message("includes follow the layering")
