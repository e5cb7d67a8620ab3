# Installing the kit: the deliverable shared libraries, their headers, a CMake package
# (find_package(MoxellKit), targets Moxell::Protocol, Moxell::Core, Moxell::BLE, Moxell::Kit) and a
# pkg-config file per deliverable.
#
# Installed layout under the prefix:
#   lib/libMoxell<Name>.so*                 the deliverables
#   include/moxell/<folder>/<Header>.h      headers, keeping the repository-rooted include form:
#                                           -I<prefix>/include/moxell, #include "core/support/Error.h"
#   lib/cmake/MoxellKit/                    the CMake package
#   lib/pkgconfig/moxell-<name>.pc          pkg-config files
#
# Each folder's headers are installed from its object library's SOURCES, so a header listed there
# is installed with no further line; a header outside every object library is installed by
# moxell_install_headers() beside it.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(MOXELL_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/moxell")
set(MOXELL_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/MoxellKit")

# The package each external target of the deliverables comes from, as the installed package config
# finds it again (find_dependency arguments). A deliverable that starts linking a new external
# target needs one line here; configuring fails until it is there.
set(MOXELL_PACKAGE_OF_ICU::uc "ICU COMPONENTS uc data")
set(MOXELL_PACKAGE_OF_ICU::data "ICU COMPONENTS uc data")
set(MOXELL_PACKAGE_OF_Threads::Threads "Threads")
set(MOXELL_PACKAGE_OF_SDBusCpp::sdbus-c++ "sdbus-c++")

# External targets the kit uses in its own sources only: no installed header includes them and the
# shared libraries carry what they need, so the installed targets do not pass them on (scripts/test
# checks the installed headers for them).
set(MOXELL_SOURCE_ONLY_DEPENDENCIES nlohmann_json::nlohmann_json)

# moxell_install_headers(<headers...>)
# Installs headers of the calling folder that belong to no object library.
function(moxell_install_headers)
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  install(FILES ${ARGN} DESTINATION "${MOXELL_INSTALL_INCLUDEDIR}/${folder}" COMPONENT Development)
endfunction()

# moxell_install_deliverable(NAME <shared library> EXPORT_NAME <name in Moxell::>
#                            DESCRIPTION <what it holds, for its pkg-config file>)
# Installs one deliverable made by moxell_shared_library, with the headers of its object libraries,
# and registers it for the package (moxell_install_package).
function(moxell_install_deliverable)
  cmake_parse_arguments(ARG "" "NAME;EXPORT_NAME;DESCRIPTION" "" ${ARGN})
  set_target_properties(${ARG_NAME} PROPERTIES EXPORT_NAME ${ARG_EXPORT_NAME})
  target_include_directories(${ARG_NAME} INTERFACE "$<INSTALL_INTERFACE:${MOXELL_INSTALL_INCLUDEDIR}>")
  target_compile_features(${ARG_NAME} INTERFACE cxx_std_23)
  install(TARGETS ${ARG_NAME} EXPORT MoxellKitTargets
          LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Runtime
                  NAMELINK_COMPONENT Development)

  get_target_property(objects ${ARG_NAME} MOXELL_OBJECTS)
  set(external "")
  foreach(object ${objects})
    _moxell_install_object_headers(${object})
    _moxell_external_dependencies(${object} external)
  endforeach()
  list(REMOVE_DUPLICATES external)
  list(REMOVE_ITEM external ${MOXELL_SOURCE_ONLY_DEPENDENCIES})
  foreach(dependency ${external})
    if(dependency MATCHES "::" AND NOT DEFINED "MOXELL_PACKAGE_OF_${dependency}")
      message(FATAL_ERROR "${ARG_NAME} links ${dependency}, which the installed package cannot "
                          "find: name its package in MOXELL_PACKAGE_OF_${dependency} "
                          "(cmake/MoxellPackage.cmake)")
    endif()
    target_link_libraries(${ARG_NAME} INTERFACE "$<INSTALL_INTERFACE:${dependency}>")
    if(DEFINED "MOXELL_PACKAGE_OF_${dependency}")
      set_property(GLOBAL APPEND PROPERTY MOXELL_FIND_DEPENDENCIES "${MOXELL_PACKAGE_OF_${dependency}}")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY MOXELL_DELIVERABLES ${ARG_EXPORT_NAME})
  set_property(GLOBAL PROPERTY MOXELL_LIBRARY_OF_${ARG_EXPORT_NAME} ${ARG_NAME})
  set_property(GLOBAL PROPERTY MOXELL_DESCRIPTION_OF_${ARG_EXPORT_NAME} "${ARG_DESCRIPTION}")
endfunction()

# moxell_install_package()
# Writes the package config, its version file and the pkg-config files once every deliverable is
# registered. Called once, by the top-level CMakeLists.txt after kit/.
function(moxell_install_package)
  install(EXPORT MoxellKitTargets NAMESPACE Moxell:: DESTINATION "${MOXELL_INSTALL_CMAKEDIR}"
          COMPONENT Development)

  get_property(packages GLOBAL PROPERTY MOXELL_FIND_DEPENDENCIES)
  list(REMOVE_DUPLICATES packages)
  set(MOXELL_FIND_DEPENDENCIES "")
  foreach(package ${packages})
    string(APPEND MOXELL_FIND_DEPENDENCIES "find_dependency(${package})\n")
  endforeach()
  get_property(MOXELL_DELIVERABLES GLOBAL PROPERTY MOXELL_DELIVERABLES)
  configure_package_config_file(
    "${PROJECT_SOURCE_DIR}/cmake/MoxellKitConfig.cmake.in"
    "${PROJECT_BINARY_DIR}/MoxellKitConfig.cmake"
    INSTALL_DESTINATION "${MOXELL_INSTALL_CMAKEDIR}")
  write_basic_package_version_file("${PROJECT_BINARY_DIR}/MoxellKitConfigVersion.cmake"
                                   COMPATIBILITY SameMajorVersion)
  install(FILES "${PROJECT_BINARY_DIR}/MoxellKitConfig.cmake"
                "${PROJECT_BINARY_DIR}/MoxellKitConfigVersion.cmake"
          DESTINATION "${MOXELL_INSTALL_CMAKEDIR}" COMPONENT Development)

  # Each pkg-config file names the other deliverables' as conflicts: one deliverable per program
  # (see the package config). Paths are relative to the file's own folder, so that the installed
  # tree can be moved (and installed with --prefix or DESTDIR).
  file(RELATIVE_PATH MOXELL_PC_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" MOXELL_PC_PREFIX "${MOXELL_PC_PREFIX}")
  foreach(deliverable ${MOXELL_DELIVERABLES})
    string(TOLOWER "moxell-${deliverable}" MOXELL_PC_NAME)
    get_property(MOXELL_PC_LIBRARY GLOBAL PROPERTY MOXELL_LIBRARY_OF_${deliverable})
    get_property(MOXELL_PC_DESCRIPTION GLOBAL PROPERTY MOXELL_DESCRIPTION_OF_${deliverable})
    set(MOXELL_PC_CONFLICTS "")
    foreach(other ${MOXELL_DELIVERABLES})
      if(NOT other STREQUAL deliverable)
        string(TOLOWER "moxell-${other}" other)
        list(APPEND MOXELL_PC_CONFLICTS ${other})
      endif()
    endforeach()
    list(JOIN MOXELL_PC_CONFLICTS ", " MOXELL_PC_CONFLICTS)
    configure_file("${PROJECT_SOURCE_DIR}/cmake/moxell.pc.in"
                   "${PROJECT_BINARY_DIR}/pkgconfig/${MOXELL_PC_NAME}.pc" @ONLY)
    install(FILES "${PROJECT_BINARY_DIR}/pkgconfig/${MOXELL_PC_NAME}.pc"
            DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT Development)
  endforeach()
endfunction()

# The headers among an object library's sources, installed under its folder (once, though several
# deliverables hold the object library).
function(_moxell_install_object_headers object)
  get_property(done GLOBAL PROPERTY MOXELL_HEADERS_INSTALLED)
  if(object IN_LIST done)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY MOXELL_HEADERS_INSTALLED ${object})
  get_target_property(sources ${object} SOURCES)
  get_target_property(dir ${object} SOURCE_DIR)
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${dir}")
  set(headers "")
  foreach(source ${sources})
    if(source MATCHES "\\.h$")
      if(NOT IS_ABSOLUTE "${source}")
        set(source "${dir}/${source}")
      endif()
      list(APPEND headers "${source}")
    endif()
  endforeach()
  if(headers)
    install(FILES ${headers} DESTINATION "${MOXELL_INSTALL_INCLUDEDIR}/${folder}"
            COMPONENT Development)
  endif()
endfunction()

# Appends to <out> the imported (external) targets in the usage requirements of <target>, looking
# through the project's own interface and object libraries. Private dependencies ($<LINK_ONLY:>)
# stay inside the shared library and are skipped.
function(_moxell_external_dependencies target out)
  set(found ${${out}})
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  foreach(link ${links})
    if(link MATCHES "^\\$<" OR link MATCHES "-NOTFOUND$")
      continue()
    endif()
    if(NOT TARGET ${link})
      list(APPEND found ${link})
      continue()
    endif()
    get_target_property(imported ${link} IMPORTED)
    if(imported)
      list(APPEND found ${link})
    else()
      _moxell_external_dependencies(${link} found)
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
