# qv_library(NAME [DEPS ...]): a static library of every .cpp in the
# calling directory (sub-folders included), with the repository root on the
# include path so headers are named "platform/x.h", "core/y.h".
function(qv_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_src)
    add_library(${name} STATIC ${_src})
    set(_scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(_scope INTERFACE)
  endif()
  target_include_directories(${name} ${_scope} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} ${_scope} ${ARG_DEPS})
endfunction()
