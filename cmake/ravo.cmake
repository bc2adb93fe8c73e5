# ravo_library(NAME DEPS...): one static library per folder. Sources are the
# folder's *.cc files except tests; *_test.cc files form one test program per
# library, registered with ctest under a time-out, built when RAVO_BUILD_TESTS
# is on.
#
# Every library gets the alias ravo::<NAME without "ravo_"> (ravo_compose is
# ravo::compose), so that code inside this build, a project that adds this one
# with add_subdirectory or FetchContent, and a project that finds the installed
# package all spell the same target. A library under platform/, framework/ or
# ext/ is installed and exported: its headers go to include/ravo/<folder>/, its
# archive to the library folder, its targets to the CMake package and a
# pkg-config file; ravo_finish_package() at the end of the top-level list
# writes the package files when the top-level list is done. Libraries
# elsewhere (examples, tools) are part of this build only. Every exported
# library records the folder of its headers and the libraries it links for
# the link check of ravo-links.cmake, which a project using ravo gets from
# the package or, when it adds this one, from here.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

include(${CMAKE_CURRENT_LIST_DIR}/ravo-links.cmake)

set(RAVO_TEST_TIMEOUT 120 CACHE STRING "Per-test time-out in seconds")
# The properties of every test program's tests. Under ThreadSanitizer each
# test also reads the project's suppressions, after whatever TSAN_OPTIONS the
# caller set.
set(RAVO_TEST_PROPERTIES TIMEOUT ${RAVO_TEST_TIMEOUT})
if(RAVO_TSAN)
  list(APPEND RAVO_TEST_PROPERTIES ENVIRONMENT_MODIFICATION
       "TSAN_OPTIONS=string_append::suppressions=${PROJECT_SOURCE_DIR}/scripts/tsan-suppressions.txt")
endif()
set(RAVO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ravo)

# Headers are spelled <ravo/framework/...>: the build's include folder holds a
# link named ravo to the source root, so the spelling works in the tree
# without moving files; installed headers sit under include/ravo/ the same way.
set(RAVO_BUILD_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
if(NOT EXISTS ${RAVO_BUILD_INCLUDE_DIR}/ravo)
  file(MAKE_DIRECTORY ${RAVO_BUILD_INCLUDE_DIR})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR} ${RAVO_BUILD_INCLUDE_DIR}/ravo SYMBOLIC)
endif()

# While the project's own includes are still spelled without the prefix
# ("framework/..."), the source root (in the tree) and include/ravo (installed)
# are on the include path too. scripts/rewrite-includes moves every include to
# the prefixed spelling and turns this off.
set(RAVO_OLD_INCLUDE_SPELLING OFF)

# Folders whose libraries are installed and exported.
set(RAVO_EXPORTED_ROOTS "^(platform|framework|ext)(/|$)")
# Exported libraries left out of the umbrella target ravo::ravo: the stores,
# which each bring a database client.
set(RAVO_OUTSIDE_UMBRELLA "^ext/stores(/|$)")

# _ravo_external(DEP FIND PC LIBS): how a dependency outside this project is
# found again by the installed package (a line of CMake), named to pkg-config
# (a module) or passed to the linker (flags). Imported targets of the find
# modules this project uses are known; PkgConfig::X targets name their module.
function(_ravo_external dep out_find out_pc out_libs)
  set(find "")
  set(pc "")
  set(libs "")
  if(dep STREQUAL "Threads::Threads")
    set(find "find_package(Threads QUIET)\nif(NOT Threads_FOUND)\n  set(_ravo_missing Threads)\nendif()")
    set(libs "-pthread")
  elseif(dep MATCHES "^PkgConfig::(.+)$")
    set(prefix ${CMAKE_MATCH_1})
    if(DEFINED ${prefix}_MODULE_NAME)
      set(module ${${prefix}_MODULE_NAME})
    else()
      string(TOLOWER ${prefix} module)
    endif()
    set(find "if(NOT TARGET ${dep})\n  find_package(PkgConfig QUIET)\n  if(PKG_CONFIG_FOUND)\n    pkg_check_modules(${prefix} QUIET IMPORTED_TARGET ${module})\n  endif()\n  if(NOT TARGET ${dep})\n    set(_ravo_missing ${module})\n  endif()\nendif()")
    set(pc ${module})
  elseif(dep MATCHES "^([A-Za-z0-9_]+)::")
    set(ns ${CMAKE_MATCH_1})
    # Find modules whose package name or pkg-config module differs from the
    # target's namespace.
    set(package ${ns})
    string(TOLOWER ${ns} pc)
    if(ns STREQUAL "CURL")
      set(pc libcurl)
    elseif(ns STREQUAL "SQLite")
      set(package SQLite3)
      set(pc sqlite3)
    elseif(ns STREQUAL "PostgreSQL")
      set(pc libpq)
    endif()
    set(find "if(NOT TARGET ${dep})\n  find_package(${package} QUIET)\n  if(NOT TARGET ${dep})\n    set(_ravo_missing ${package})\n  endif()\nendif()")
  elseif(IS_ABSOLUTE "${dep}")
    set(libs "${dep}")
  elseif(NOT dep MATCHES "^[-$<]")
    set(libs "-l${dep}")
  endif()
  set(${out_find} "${find}" PARENT_SCOPE)
  set(${out_pc} "${pc}" PARENT_SCOPE)
  set(${out_libs} "${libs}" PARENT_SCOPE)
endfunction()

# _ravo_export(NAME SHORT REL HAS_ARCHIVE DEPS...): installs one library and
# records what the package files need to know about it.
function(_ravo_export name short rel has_archive)
  set(deps ${ARGN})
  if(has_archive)
    install(TARGETS ${name} EXPORT ravo-${short} ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
            LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  else()
    install(TARGETS ${name} EXPORT ravo-${short})
  endif()
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  install(FILES ${headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ravo/${rel})
  install(EXPORT ravo-${short} NAMESPACE ravo:: DESTINATION ${RAVO_INSTALL_CMAKEDIR}
          FILE ravo-${short}-targets.cmake)

  set(finds "")
  set(requires "")
  set(libs "")
  if(has_archive)
    set(libs "-l${name}")
  endif()
  foreach(dep IN LISTS deps)
    if(dep MATCHES "^ravo(_|::)(.+)$")
      list(APPEND requires "ravo-${CMAKE_MATCH_2}")
      set_property(GLOBAL APPEND PROPERTY RAVO_DEPS_${short} ${CMAKE_MATCH_2})
    else()
      _ravo_external("${dep}" find pc flags)
      if(find)
        string(APPEND finds "${find}\n")
      endif()
      list(APPEND requires ${pc})
      list(APPEND libs ${flags})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES requires)
  list(REMOVE_DUPLICATES libs)
  string(REPLACE ";" " " requires "${requires}")
  string(REPLACE ";" " " libs "${libs}")

  set(deps_file ${PROJECT_BINARY_DIR}/package/ravo-${short}-deps.cmake)
  file(WRITE ${deps_file} "# What ravo::${short} needs from outside the package; sets _ravo_missing.\n${finds}")
  install(FILES ${deps_file} DESTINATION ${RAVO_INSTALL_CMAKEDIR})

  set(cflags "-I\${includedir}")
  if(RAVO_OLD_INCLUDE_SPELLING)
    string(APPEND cflags " -I\${includedir}/ravo")
  endif()
  # The prefix is found from the file's own place, so an installed tree can move.
  file(RELATIVE_PATH up /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
  set(pc_file ${PROJECT_BINARY_DIR}/package/ravo-${short}.pc)
  file(WRITE ${pc_file}
       "prefix=\${pcfiledir}/${up}\nlibdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}\n"
       "includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}\n\n"
       "Name: ravo-${short}\nDescription: ravo library ${short} (${rel})\n"
       "Version: ${PROJECT_VERSION}\nRequires: ${requires}\n"
       "Cflags: ${cflags}\nLibs: -L\${libdir} ${libs}\n")
  install(FILES ${pc_file} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

  set_property(GLOBAL APPEND PROPERTY RAVO_EXPORTED ${short})
  set_property(GLOBAL PROPERTY RAVO_FOLDER_${short} ${rel})
  if(NOT rel MATCHES "${RAVO_OUTSIDE_UMBRELLA}")
    set_property(GLOBAL APPEND PROPERTY RAVO_UMBRELLA ${short})
    target_link_libraries(ravo INTERFACE ${name})
  endif()
endfunction()

function(ravo_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  set(include_dirs $<BUILD_INTERFACE:${RAVO_BUILD_INCLUDE_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  if(RAVO_OLD_INCLUDE_SPELLING)
    list(APPEND include_dirs $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
         $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/ravo>)
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${include_dirs})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads PRIVATE ${ARG_PRIVATE_DEPS})
    target_compile_features(${name} PUBLIC cxx_std_20)
  else()
    # A folder of headers only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${include_dirs})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
    target_compile_features(${name} INTERFACE cxx_std_20)
  endif()
  string(REGEX REPLACE "^ravo_" "" short ${name})
  set_target_properties(${name} PROPERTIES EXPORT_NAME ${short})
  add_library(ravo::${short} ALIAS ${name})

  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "${RAVO_EXPORTED_ROOTS}")
    set(has_archive FALSE)
    if(srcs)
      set(has_archive TRUE)
    endif()
    _ravo_export(${name} ${short} ${rel} ${has_archive} ${ARG_DEPS} ${ARG_PRIVATE_DEPS} Threads::Threads)
  endif()

  if(tests AND RAVO_BUILD_TESTS)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main)
    include(GoogleTest)
    gtest_discover_tests(${name}_test PROPERTIES ${RAVO_TEST_PROPERTIES} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# The umbrella target ravo::ravo: the framework and the model clients. Every
# exported library outside the stores joins it as it is defined.
add_library(ravo INTERFACE)
add_library(ravo::ravo ALIAS ravo)

# ravo_finish_package(): the package files (ravo-config.cmake, its version
# file, ravo.pc), written once every library is known. It runs by itself at
# the end of the top-level list.
# _ravo_visit(SHORT): appends SHORT to `order` after the libraries it needs.
# Folders may be added before the libraries they use, so the package file
# loads the libraries in this order rather than in the order they were made.
macro(_ravo_visit short)
  if(NOT "${short}" IN_LIST order)
    get_property(_ravo_deps_${short} GLOBAL PROPERTY RAVO_DEPS_${short})
    foreach(_ravo_dep_${short} IN LISTS _ravo_deps_${short})
      _ravo_visit(${_ravo_dep_${short}})
    endforeach()
    list(APPEND order ${short})
  endif()
endmacro()

function(ravo_finish_package)
  get_property(defined GLOBAL PROPERTY RAVO_EXPORTED)
  set(order "")
  foreach(short IN LISTS defined)
    _ravo_visit(${short})
  endforeach()
  set(exported ${order})
  get_property(umbrella GLOBAL PROPERTY RAVO_UMBRELLA)
  install(TARGETS ravo EXPORT ravo-ravo)
  install(EXPORT ravo-ravo NAMESPACE ravo:: DESTINATION ${RAVO_INSTALL_CMAKEDIR} FILE ravo-ravo-targets.cmake)

  set(RAVO_PACKAGE_LIBRARIES ${exported})
  set(RAVO_PACKAGE_UMBRELLA ${umbrella})
  # What the link check of ravo-links.cmake knows of the libraries.
  set(RAVO_PACKAGE_LINK_MAP "set_property(GLOBAL PROPERTY RAVO_EXPORTED ${exported})\n")
  string(APPEND RAVO_PACKAGE_LINK_MAP "set_property(GLOBAL PROPERTY RAVO_UMBRELLA ${umbrella})\n")
  foreach(short IN LISTS exported)
    get_property(folder GLOBAL PROPERTY RAVO_FOLDER_${short})
    get_property(deps GLOBAL PROPERTY RAVO_DEPS_${short})
    string(APPEND RAVO_PACKAGE_LINK_MAP "set_property(GLOBAL PROPERTY RAVO_FOLDER_${short} ${folder})\n"
           "set_property(GLOBAL PROPERTY RAVO_DEPS_${short} ${deps})\n")
  endforeach()
  string(REPLACE ";" " " RAVO_PACKAGE_LINK_MAP "${RAVO_PACKAGE_LINK_MAP}")
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ravo-config.cmake.in
                                ${PROJECT_BINARY_DIR}/package/ravo-config.cmake
                                INSTALL_DESTINATION ${RAVO_INSTALL_CMAKEDIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/ravo-config-version.cmake
                                   COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/package/ravo-config.cmake
                ${PROJECT_BINARY_DIR}/package/ravo-config-version.cmake ${PROJECT_SOURCE_DIR}/cmake/ravo-links.cmake
          DESTINATION ${RAVO_INSTALL_CMAKEDIR})

  list(TRANSFORM umbrella PREPEND "ravo-")
  string(REPLACE ";" " " requires "${umbrella}")
  file(WRITE ${PROJECT_BINARY_DIR}/package/ravo.pc
       "Name: ravo\nDescription: C++20 framework for LLM agents: the framework and the model clients\n"
       "Version: ${PROJECT_VERSION}\nRequires: ${requires}\n")
  install(FILES ${PROJECT_BINARY_DIR}/package/ravo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL ravo_finish_package)

# Inside another project, that project's targets get the link check.
if(NOT RAVO_TOP_LEVEL)
  set_property(GLOBAL PROPERTY RAVO_LINKS_SOURCE_ROOT ${PROJECT_SOURCE_DIR})
  _ravo_schedule_link_check()
endif()
