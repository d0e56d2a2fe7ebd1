# Includes run downwards only: a library includes the headers of the libraries it links and never
# those of a library above it, and inside qel-runtime a stage includes its own headers and those
# of the stages it links, never a later stage's. The stages' libraries already keep a private
# header of a later stage out of reach; this also covers the public headers, which every stage
# sees. Run as a test:
#   cmake -DQEL_SOURCE_DIR=<source tree> -P CheckIncludeDirection.cmake
# Every include that breaks the rule is printed as "<file>: <include> ..."; any of them fails.

cmake_minimum_required(VERSION 3.25)

if(NOT QEL_SOURCE_DIR)
  message(FATAL_ERROR "QEL_SOURCE_DIR is not set")
endif()

# What each library's own code (include/, src/, testing/) may include besides itself: the
# libraries it links, named as their include folders are (qel_<name>/ and qel_<name>_testing/).
set(allowed_support "")
set(allowed_exchange support)
set(allowed_compiler support exchange)
set(allowed_package support)
set(allowed_elf support)
set(allowed_driver support package elf)
set(allowed_runtime support exchange compiler package elf driver)
# The stand-ins sit below qel-runtime and beside the driver: the card model is a port that the
# driver opens. None of them reaches the compiler or the runtime.
set(allowed_standin support exchange package elf driver)

# qel-runtime's stages, lowest first, and the stages below each that it may include: the ones
# its library links. The host run needs only the package and a device, none of the stages that
# make a package.
set(stages common codegen host_layout packaging profiling host)
set(below_common "")
set(below_codegen common)
set(below_host_layout common codegen)
set(below_packaging common codegen host_layout)
set(below_profiling common codegen host_layout packaging)
set(below_host common)
# Public headers without a source of their own, and the stage they belong to.
set(header_only_stage_error common)

set(violations "")

# The library name of an include such as "qel_compiler_testing/default_mlp.hpp", or "".
function(included_library include out)
  if(include MATCHES "^qel_([a-z]+)(_testing)?/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

function(includes_of file out)
  file(STRINGS ${file} lines REGEX "^#include [<\"]")
  set(result "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^#include [<\"]([^>\"]+)[>\"]")
      list(APPEND result ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Libraries: every qel_<name>/ include of a library's own code names the library or one it links.
function(check_library name)
  set(allowed ${name} ${allowed_${name}})
  set(found "")
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE files ${dir}/*.cpp ${dir}/*.hpp)
    foreach(file IN LISTS files)
      includes_of(${file} includes)
      foreach(include IN LISTS includes)
        included_library(${include} library)
        if(library AND NOT library IN_LIST allowed)
          file(RELATIVE_PATH path ${QEL_SOURCE_DIR} ${file})
          list(APPEND found "${path}: ${include} (qel-${name} does not link qel-${library})")
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(violations ${violations} ${found} PARENT_SCOPE)
endfunction()

foreach(name support exchange compiler package elf driver runtime)
  check_library(${name}
    ${QEL_SOURCE_DIR}/qel-${name}/include
    ${QEL_SOURCE_DIR}/qel-${name}/src
    ${QEL_SOURCE_DIR}/qel-${name}/testing)
endforeach()
file(GLOB standins LIST_DIRECTORIES true ${QEL_SOURCE_DIR}/standin/*)
set(standin_dirs "")
foreach(standin IN LISTS standins)
  if(IS_DIRECTORY ${standin})
    list(APPEND standin_dirs ${standin}/include ${standin}/src ${standin}/testing)
  endif()
endforeach()
check_library(standin ${standin_dirs})

# qel-runtime's stages: the stage of every header, private (the folder it lies in) or public (the
# folder that holds its source).
set(runtime ${QEL_SOURCE_DIR}/qel-runtime)
foreach(stage IN LISTS stages)
  if(NOT IS_DIRECTORY ${runtime}/src/${stage})
    message(FATAL_ERROR "qel-runtime/src/${stage} is missing")
  endif()
  file(GLOB files RELATIVE ${runtime}/src/${stage} ${runtime}/src/${stage}/*.cpp
       ${runtime}/src/${stage}/*.hpp)
  foreach(file IN LISTS files)
    get_filename_component(stem ${file} NAME_WE)
    set(stage_of_${stem} ${stage})
  endforeach()
endforeach()
file(GLOB public_headers ${runtime}/include/qel_runtime/*.hpp)
foreach(header IN LISTS public_headers)
  get_filename_component(stem ${header} NAME_WE)
  if(DEFINED header_only_stage_${stem})
    set(stage_of_${stem} ${header_only_stage_${stem}})
  elseif(NOT DEFINED stage_of_${stem})
    list(APPEND violations
         "qel-runtime/include/qel_runtime/${stem}.hpp: no stage holds ${stem}.cpp")
  endif()
endforeach()

function(check_stage_file file stage)
  set(allowed ${stage} ${below_${stage}})
  set(found "")
  includes_of(${file} includes)
  foreach(include IN LISTS includes)
    # A public header by its path, a private one by its bare name.
    set(stem "")
    if(include MATCHES "^qel_runtime/([a-z0-9_]+)\\.hpp$")
      set(stem ${CMAKE_MATCH_1})
    elseif(include MATCHES "^([a-z0-9_]+)\\.hpp$")
      set(stem ${CMAKE_MATCH_1})
    endif()
    if(stem AND DEFINED stage_of_${stem} AND NOT stage_of_${stem} IN_LIST allowed)
      file(RELATIVE_PATH path ${QEL_SOURCE_DIR} ${file})
      list(APPEND found "${path}: ${include} (${stage} does not link ${stage_of_${stem}})")
    endif()
  endforeach()
  set(violations ${violations} ${found} PARENT_SCOPE)
endfunction()

foreach(stage IN LISTS stages)
  file(GLOB files ${runtime}/src/${stage}/*.cpp ${runtime}/src/${stage}/*.hpp)
  foreach(file IN LISTS files)
    check_stage_file(${file} ${stage})
  endforeach()
endforeach()
foreach(header IN LISTS public_headers)
  get_filename_component(stem ${header} NAME_WE)
  if(DEFINED stage_of_${stem})
    check_stage_file(${header} ${stage_of_${stem}})
  endif()
endforeach()
# Nothing else may sit loose in qel-runtime/src: a file there would belong to no stage.
file(GLOB loose ${runtime}/src/*.cpp ${runtime}/src/*.hpp)
foreach(file IN LISTS loose)
  file(RELATIVE_PATH path ${QEL_SOURCE_DIR} ${file})
  list(APPEND violations "${path}: not in a stage folder")
endforeach()

if(violations)
  list(JOIN violations "\n" text)
  message(FATAL_ERROR "the include direction is broken:\n${text}")
endif()
