# Build conventions shared by every folder.
#
# Each source folder is one OBJECT library whose dependencies are named explicitly, so that a
# dependency pointing the wrong way (protocol -> core, core -> ble) fails to link: the four
# deliverable shared libraries are linked with --no-undefined and carry only the objects of the
# folders they are made of.

find_package(PkgConfig QUIET)
find_package(ICU REQUIRED COMPONENTS uc data)
find_package(Threads REQUIRED)

# Exact float and double arithmetic: the decoder and the time synchronisation prescribe the order
# of every operation, so no contraction into fused multiply-adds and never -ffast-math.
add_compile_options(-ffp-contract=off)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-fcoroutines)
endif()

if(MOXELL_SANITIZE)
  add_compile_options(-fsanitize=${MOXELL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${MOXELL_SANITIZE})
endif()
if(MOXELL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "MOXELL_FUZZ needs clang (libFuzzer)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

add_library(moxell_warnings INTERFACE)
target_compile_options(moxell_warnings INTERFACE -Wall -Wextra)
if(MOXELL_WERROR)
  target_compile_options(moxell_warnings INTERFACE -Werror)
  # g++ 12 reports these three from its optimiser's flow analysis inside the standard library
  # (std::optional, std::string copies) at -O3, where the code is sound; they stay warnings.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(moxell_warnings INTERFACE -Wno-error=maybe-uninitialized -Wno-error=restrict
                                             -Wno-error=free-nonheap-object)
  endif()
endif()

# moxell_object_library(NAME <target> SOURCES <files...> DEPS <targets...>)
# One folder's sources (headers included, so that they belong to a target) and what it builds on.
function(moxell_object_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${ARG_NAME} OBJECT ${ARG_SOURCES})
  set_target_properties(${ARG_NAME} PROPERTIES LINKER_LANGUAGE CXX)
  target_include_directories(${ARG_NAME} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE moxell_warnings)
endfunction()

# moxell_shared_library(NAME <target> OBJECTS <object libraries...>)
# A deliverable: the given object libraries' objects and nothing else.
function(moxell_shared_library)
  cmake_parse_arguments(ARG "" "NAME" "OBJECTS" ${ARGN})
  add_library(${ARG_NAME} SHARED)
  # Linked for the build tree only: the objects and their usage requirements (include path, ICU,
  # ...) reach this library and the tests that link it, while the installed library names no
  # object library; moxell_install_deliverable (cmake/MoxellPackage.cmake) gives it its installed
  # interface.
  foreach(object ${ARG_OBJECTS})
    target_link_libraries(${ARG_NAME} PUBLIC "$<BUILD_INTERFACE:${object}>")
  endforeach()
  set_target_properties(${ARG_NAME} PROPERTIES MOXELL_OBJECTS "${ARG_OBJECTS}")
  set_target_properties(${ARG_NAME} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION 1)
  # With clang's static sanitizer runtimes a shared library legitimately leaves the runtime's
  # symbols to the executable; everywhere else an undefined symbol is a layering error.
  if(NOT ((MOXELL_SANITIZE OR MOXELL_FUZZ) AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
    target_link_options(${ARG_NAME} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# moxell_add_tests(LINK <targets...> TESTS <files...>)
# One GoogleTest program per test file, named after the file and labelled with its folder.
function(moxell_add_tests)
  cmake_parse_arguments(ARG "" "" "LINK;TESTS" ${ARGN})
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}")
  foreach(test ${ARG_TESTS})
    get_filename_component(name ${test} NAME_WE)
    add_executable(${name} ${test})
    target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gtest GTest::gmock GTest::gtest_main
                          moxell_warnings)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${folder}")
  endforeach()
endfunction()
