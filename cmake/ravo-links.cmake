# The link check: a target that includes a header of a ravo library must link
# that library (or a target that brings it). Without the check, including
# <ravo/framework/adk/runner.h> while linking only ravo::compose compiles (all
# headers sit under one include folder) and then fails at the link with pages
# of undefined references; with it, CMake stops with one line:
#
#   hello includes ravo/framework/adk/runner.h but does not link ravo::adk
#
# The package (find_package, add_subdirectory, FetchContent) schedules
# _ravo_check_links_all() for the end of the top-level directory. It looks at
# every target of the using project that links a ravo library, directly or
# through its own targets, and scans the sources the target lists (generated
# sources are skipped) for #include <ravo/...> and "ravo/..." lines outside
# preprocessor conditions (an include guard is not one). A header counts as
# linked when its library is one the target links or one that a linked
# library brings. Each checked target also gets a build step that runs the
# same scan again whenever one of its sources changes, before anything of the
# target compiles, so an include added later fails the same way.
#
# Turning it off: set RAVO_CHECK_LINKS to OFF (in the cache or the top-level
# list) for the whole project, or the target property RAVO_CHECK_LINKS to OFF
# for one target.
#
# What the check knows of the libraries, as global properties (written by
# ravo.cmake in a build of the sources, by ravo-config.cmake when installed):
#   RAVO_EXPORTED          the libraries, as short names (adk for ravo::adk)
#   RAVO_FOLDER_<short>    the folder of its headers under include/ravo/
#   RAVO_DEPS_<short>      the ravo libraries it links
#   RAVO_UMBRELLA          the libraries ravo::ravo links
#   RAVO_LINKS_SOURCE_ROOT the ravo sources when they are part of the build;
#                          targets there are ravo's own and not checked

# The functions keep the policies of this file, whatever the using project
# asks for.
cmake_policy(PUSH)
cmake_policy(VERSION 3.20)

set_property(GLOBAL PROPERTY RAVO_LINKS_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

# _ravo_links_scan(TARGET SOURCES FOLDERS OWNERS LINKED OUT): the lines of OUT
# name each library a header of SOURCES belongs to (the library OWNERS[i] owns
# the headers of folder FOLDERS[i]) that is not among LINKED, with the first
# header that needs it. Headers of no library (not installed) are left to the
# compiler, and so are includes under a preprocessor condition (other than an
# include guard): a program may include a store's header only when it links
# the store.
function(_ravo_links_scan target sources folders owners linked out)
  set(problems "")
  set(reported "")
  foreach(src IN LISTS sources)
    file(STRINGS "${src}" lines REGEX "^[ \t]*#[ \t]*(if|endif|define|include[ \t]*[<\"]ravo/)")
    # One entry per open condition: "c" for a condition, "g" for a guard
    # (#ifndef NAME followed by #define NAME).
    set(open "")
    set(guard "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^[ \t]*#[ \t]*define[ \t]+([A-Za-z0-9_]+)")
        if(guard AND CMAKE_MATCH_1 STREQUAL guard)
          list(POP_BACK open)
          list(APPEND open g)
        endif()
        set(guard "")
        continue()
      endif()
      set(guard "")
      if(line MATCHES "^[ \t]*#[ \t]*ifndef[ \t]+([A-Za-z0-9_]+)")
        set(guard ${CMAKE_MATCH_1})
        list(APPEND open c)
        continue()
      elseif(line MATCHES "^[ \t]*#[ \t]*if")
        list(APPEND open c)
        continue()
      elseif(line MATCHES "^[ \t]*#[ \t]*endif")
        if(open)
          list(POP_BACK open)
        endif()
        continue()
      elseif(NOT line MATCHES "^[ \t]*#[ \t]*include" OR "c" IN_LIST open)
        continue()
      endif()
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"](ravo/[^>\"]+)[>\"].*$" "\\1" header "${line}")
      string(REGEX REPLACE "^ravo/(.*)/[^/]+$" "\\1" folder "${header}")
      list(FIND folders "${folder}" at)
      if(at LESS 0)
        continue()
      endif()
      list(GET owners ${at} owner)
      if(NOT owner IN_LIST linked AND NOT owner IN_LIST reported)
        list(APPEND reported ${owner})
        string(APPEND problems "${target} includes ${header} but does not link ravo::${owner}\n")
      endif()
    endforeach()
  endforeach()
  set(${out} "${problems}" PARENT_SCOPE)
endfunction()

# _ravo_links_fail(MODE PROBLEMS): reports the lines of PROBLEMS with
# message(MODE), each on a line of its own (an indented message is not
# rewrapped).
function(_ravo_links_fail mode problems)
  string(STRIP "${problems}" problems)
  string(REPLACE "\n" "\n " problems "${problems}")
  message(${mode} " ${problems}")
endfunction()

# _ravo_links_short(ITEM OUT): the short name of the ravo library ITEM names
# (ravo::adk, ravo_adk, ravo::ravo), or empty.
function(_ravo_links_short item out)
  get_property(known GLOBAL PROPERTY RAVO_EXPORTED)
  set(short "")
  if(item STREQUAL "ravo")
    set(short ravo)
  elseif(item MATCHES "^ravo(::|_)(.+)$")
    set(name ${CMAKE_MATCH_2})
    if(name IN_LIST known OR name STREQUAL "ravo")
      set(short ${name})
    endif()
  endif()
  set(${out} "${short}" PARENT_SCOPE)
endfunction()

# _ravo_links_closure(TARGET OUT): the ravo libraries TARGET links, with every
# library they bring, and those its own linked targets bring. A link item that
# is a generator expression counts with every name it mentions, so that no
# condition the check cannot evaluate raises a false alarm.
function(_ravo_links_closure target out)
  get_target_property(queue ${target} LINK_LIBRARIES)
  if(NOT queue)
    set(queue "")
  endif()
  set(seen "")
  set(libs "")
  while(queue)
    list(POP_FRONT queue item)
    if(item IN_LIST seen OR item MATCHES "^::@")
      continue()
    endif()
    list(APPEND seen "${item}")
    if(item MATCHES "^\\$<LINK_ONLY:([^$<>]+)>$")
      list(APPEND queue "${CMAKE_MATCH_1}")
      continue()
    elseif(item MATCHES "\\$<")
      string(REGEX MATCHALL "[A-Za-z0-9_.+-]+(::[A-Za-z0-9_.+-]+)*" names "${item}")
      list(APPEND queue ${names})
      continue()
    endif()
    _ravo_links_short("${item}" short)
    if(short)
      if(NOT short IN_LIST libs)
        list(APPEND libs ${short})
        if(short STREQUAL "ravo")
          get_property(deps GLOBAL PROPERTY RAVO_UMBRELLA)
        else()
          get_property(deps GLOBAL PROPERTY RAVO_DEPS_${short})
        endif()
        list(TRANSFORM deps PREPEND "ravo::")
        list(APPEND queue ${deps})
      endif()
    elseif(TARGET "${item}")
      get_target_property(aliased "${item}" ALIASED_TARGET)
      if(aliased)
        list(APPEND queue "${aliased}")
      else()
        get_target_property(more "${item}" INTERFACE_LINK_LIBRARIES)
        if(more)
          list(APPEND queue ${more})
        endif()
      endif()
    endif()
  endwhile()
  set(${out} "${libs}" PARENT_SCOPE)
endfunction()

# _ravo_links_sources(TARGET OUT): the sources of TARGET the check reads:
# C and C++ files that exist now and are not generated.
function(_ravo_links_sources target out)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(files "")
  foreach(src IN LISTS srcs)
    if(src MATCHES "\\$<" OR NOT src MATCHES "\\.(c|cc|cpp|cxx|c\\+\\+|C|h|hh|hpp|hxx|h\\+\\+|H|ipp|inl|tpp|ixx|cppm)$")
      continue()
    endif()
    get_source_file_property(generated "${src}" TARGET_DIRECTORY ${target} GENERATED)
    if(generated)
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY "${dir}" OUTPUT_VARIABLE path)
    if(EXISTS "${path}" AND NOT IS_DIRECTORY "${path}")
      list(APPEND files "${path}")
    endif()
  endforeach()
  set(${out} "${files}" PARENT_SCOPE)
endfunction()

# ravo_check_links(TARGET): checks TARGET now and adds its build step. A
# target that links no ravo library, or whose RAVO_CHECK_LINKS property is
# OFF, is left alone; a second call for one target does nothing.
function(ravo_check_links target)
  get_target_property(type ${target} TYPE)
  get_target_property(imported ${target} IMPORTED)
  get_target_property(done ${target} _RAVO_LINKS_CHECKED)
  get_target_property(wanted ${target} RAVO_CHECK_LINKS)
  if(imported OR done OR (NOT wanted AND NOT wanted STREQUAL "wanted-NOTFOUND")
     OR NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
    return()
  endif()
  set_property(TARGET ${target} PROPERTY _RAVO_LINKS_CHECKED TRUE)
  _ravo_links_closure(${target} linked)
  if(NOT linked)
    return()
  endif()
  _ravo_links_sources(${target} sources)
  if(NOT sources)
    return()
  endif()
  set(folders "")
  set(owners "")
  get_property(known GLOBAL PROPERTY RAVO_EXPORTED)
  foreach(short IN LISTS known)
    get_property(folder GLOBAL PROPERTY RAVO_FOLDER_${short})
    if(folder)
      list(APPEND folders "${folder}")
      list(APPEND owners ${short})
    endif()
  endforeach()

  _ravo_links_scan(${target} "${sources}" "${folders}" "${owners}" "${linked}" problems)
  if(problems)
    _ravo_links_fail(SEND_ERROR "${problems}")
    return()
  endif()

  # The build step: the same scan, rerun when a source or what the target
  # links changes (the list file is rewritten only when its text changes).
  get_property(script GLOBAL PROPERTY RAVO_LINKS_SCRIPT)
  string(MAKE_C_IDENTIFIER "${target}" id)
  set(dir "${CMAKE_BINARY_DIR}/ravo-links")
  set(list_file "${dir}/${id}.cmake")
  set(stamp "${dir}/${id}.stamp")
  file(CONFIGURE OUTPUT "${list_file}" CONTENT
       "set(_target [==[${target}]==])\nset(_sources [==[${sources}]==])\nset(_folders [==[${folders}]==])\nset(_owners [==[${owners}]==])\nset(_linked [==[${linked}]==])\n"
       @ONLY)
  add_custom_command(OUTPUT "${stamp}"
                     COMMAND ${CMAKE_COMMAND} "-DRAVO_LINKS_LIST=${list_file}" -P "${script}"
                     COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
                     DEPENDS ${sources} "${list_file}" "${script}"
                     COMMENT "Checking the ravo libraries ${target} links"
                     VERBATIM)
  add_custom_target(ravo_links_${id} DEPENDS "${stamp}")
  add_dependencies(${target} ravo_links_${id})
endfunction()

# _ravo_check_links_all(): ravo_check_links() for every target of the
# project but ravo's own (the directory ravo was added as, and everything
# added below it). Runs at the end of the top-level directory, when every
# target and its links are known.
function(_ravo_links_directory dir root)
  if(dir STREQUAL root)
    return()
  endif()
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    ravo_check_links(${target})
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _ravo_links_directory("${sub}" "${root}")
  endforeach()
endfunction()

function(_ravo_check_links_all)
  if(DEFINED RAVO_CHECK_LINKS AND NOT RAVO_CHECK_LINKS)
    return()
  endif()
  get_property(root GLOBAL PROPERTY RAVO_LINKS_SOURCE_ROOT)
  _ravo_links_directory("${CMAKE_SOURCE_DIR}" "${root}")
endfunction()

# _ravo_schedule_link_check(): schedules the check once per configure.
function(_ravo_schedule_link_check)
  get_property(scheduled GLOBAL PROPERTY _RAVO_LINKS_SCHEDULED)
  if(NOT scheduled)
    set_property(GLOBAL PROPERTY _RAVO_LINKS_SCHEDULED TRUE)
    cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _ravo_check_links_all)
  endif()
endfunction()

cmake_policy(POP)

# Run as a script (the build step): -DRAVO_LINKS_LIST=FILE names the file
# ravo_check_links() wrote with the target, its sources, the owners and the
# linked libraries.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  include("${RAVO_LINKS_LIST}")
  _ravo_links_scan("${_target}" "${_sources}" "${_folders}" "${_owners}" "${_linked}" problems)
  if(problems)
    _ravo_links_fail(FATAL_ERROR "${problems}")
  endif()
endif()
