# Builds and runs the consumer project of project/ against this build, as a
# user's project would use ravo. Run by ctest with cmake -P and:
#   MODE         prefix: installs this build into a fresh PREFIX, for the
#                two modes below;
#                install: builds the consumer with find_package from PREFIX,
#                and links it once more with the flags of pkg-config;
#                links: against PREFIX, a consumer that includes
#                headers of a library it does not link fails to configure
#                (or, for an include added after the configure, to build)
#                with one line naming the library, and the consumers that
#                link it directly or through a target of their own do not;
#                subdirectory: builds the consumer with add_subdirectory of the
#                source tree (a real build of the libraries it links), checks
#                the links the same way, and configures it once more with
#                FetchContent of the source tree;
#                readme: runs the section "Use it in your project" of
#                README.md as written, in an empty folder with HOME there
#                (the libraries come from this build rather than a second
#                build of the same sources).
#   RAVO_BUILD_DIR, RAVO_SOURCE_DIR, PREFIX, WORK_DIR, GENERATOR, CXX, FLAGS, JOBS
cmake_minimum_required(VERSION 3.20)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# expect(PROGRAM TEXT): the program prints TEXT and ends with status 0.
function(expect program text)
  run(${program})
  if(NOT out STREQUAL "${text}\n")
    message(FATAL_ERROR "${program} printed \"${out}\", want \"${text}\"")
  endif()
endfunction()

# expect_failure(TEXT COMMAND...): the command fails and its output has TEXT;
# `out` is its output.
function(expect_failure text)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REPLACE ";" " " cmd "${ARGN}")
  if(rc EQUAL 0)
    message(FATAL_ERROR "succeeded, want a failure with \"${text}\": ${cmd}\n${out}")
  endif()
  string(FIND "${out}" "${text}" at)
  if(at LESS 0)
    message(FATAL_ERROR "failed without \"${text}\": ${cmd}\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# The one line of the link check for the consumer program that includes the
# agent kit's runner.
set(needs_adk "consumer includes ravo/framework/adk/runner.h but does not link ravo::adk")

# expect_one_problem(): `out` names only the runner's library: the graph and
# platform headers the consumer includes come with what it links.
function(expect_one_problem)
  string(REGEX MATCHALL "includes ravo/[^ ]+ but does not link" problems "${out}")
  list(LENGTH problems n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "want one problem, got ${n}:\n${out}")
  endif()
endfunction()

set(project_dir ${CMAKE_CURRENT_LIST_DIR}/project)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
set(consumer_args -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS=${FLAGS}"
                  "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
set(configure ${CMAKE_COMMAND} -S ${project_dir} -B ${WORK_DIR}/build ${consumer_args})

set(prefix ${PREFIX})
if(MODE STREQUAL "prefix")
  file(REMOVE_RECURSE ${prefix})
  run(${CMAKE_COMMAND} --install ${RAVO_BUILD_DIR} --prefix ${prefix})
  foreach(header ravo/framework/compose/graph.h ravo/framework/adk/runner.h ravo/platform/json.h
                 ravo/framework/store/checkpoint_store.h ravo/framework/store/memory_store.h
                 ravo/ext/components/model/openai/chatmodel.h ravo/ext/stores/sqlite/sqlite_store.h)
    if(NOT EXISTS ${prefix}/include/${header})
      message(FATAL_ERROR "include/${header} is not installed")
    endif()
  endforeach()
elseif(MODE STREQUAL "install")
  run(${configure} -DCMAKE_PREFIX_PATH=${prefix})
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
  expect(${WORK_DIR}/build/consumer "hello, consumer!")

  # pkg-config: its compile flags build a source, its link flags link the
  # object the CMake build compiled.
  file(GLOB_RECURSE pcdirs LIST_DIRECTORIES true ${prefix}/*/pkgconfig)
  list(FILTER pcdirs INCLUDE REGEX "pkgconfig$")
  set(ENV{PKG_CONFIG_PATH} "${pcdirs}")
  run(pkg-config --cflags ravo)
  separate_arguments(cflags UNIX_COMMAND "${out}")
  run(pkg-config --libs ravo)
  separate_arguments(libs UNIX_COMMAND "${out}")
  run(${CXX} -std=c++20 ${flags} ${cflags} -c ${project_dir}/platform.cc -o ${WORK_DIR}/platform.o)
  run(${CXX} ${flags} ${WORK_DIR}/platform.o ${libs} -o ${WORK_DIR}/platform-pc)
  expect(${WORK_DIR}/platform-pc "hello, consumer!")
  file(GLOB_RECURSE object ${WORK_DIR}/build/*checkpoint.cc.o)
  run(${CXX} ${flags} ${object} ${libs} -o ${WORK_DIR}/checkpoint-pc)
  expect(${WORK_DIR}/checkpoint-pc "hello, consumer!")
elseif(MODE STREQUAL "links")
  list(APPEND configure -DCMAKE_PREFIX_PATH=${prefix} -DRAVO_CONSUMER_SOURCE=runner.cc)
  expect_failure("${needs_adk}" ${configure} -DRAVO_CONSUMER_LINK=ravo::compose)
  expect_one_problem()
  # Linked directly, through the umbrella, or through the project's own
  # target: no complaint. Turned off: none either.
  foreach(link ravo::adk ravo::ravo consumer_agent)
    run(${configure} -DRAVO_CONSUMER_LINK=${link})
  endforeach()
  run(${configure} -DRAVO_CONSUMER_LINK=ravo::compose -DRAVO_CHECK_LINKS=OFF)

  # An include added after the configure fails the build before anything
  # of the program compiles.
  file(COPY ${project_dir}/ DESTINATION ${WORK_DIR}/src)
  run(${CMAKE_COMMAND} -S ${WORK_DIR}/src -B ${WORK_DIR}/edited ${consumer_args} -DCMAKE_PREFIX_PATH=${prefix}
      -DRAVO_CONSUMER_SOURCE=platform.cc -DRAVO_CONSUMER_LINK=ravo::platform)
  file(READ ${WORK_DIR}/src/platform.cc text)
  file(WRITE ${WORK_DIR}/src/platform.cc "#include <ravo/framework/adk/runner.h>\n${text}")
  expect_failure("consumer includes ravo/framework/adk/runner.h but does not link ravo::adk"
                 ${CMAKE_COMMAND} --build ${WORK_DIR}/edited)
  if(EXISTS ${WORK_DIR}/edited/consumer)
    message(FATAL_ERROR "the program was built despite the failed check:\n${out}")
  endif()
  # Without the include again, it builds.
  file(WRITE ${WORK_DIR}/src/platform.cc "${text}")
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/edited)
  expect(${WORK_DIR}/edited/consumer "hello, consumer!")
elseif(MODE STREQUAL "subdirectory")
  run(${configure} -DRAVO_SOURCE_DIR=${RAVO_SOURCE_DIR} -DRAVO_CONSUMER_SOURCE=platform.cc
      -DRAVO_CONSUMER_LINK=ravo::platform)
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/build --target consumer --parallel ${JOBS})
  expect(${WORK_DIR}/build/consumer "hello, consumer!")
  expect_failure("${needs_adk}" ${configure} -DRAVO_CONSUMER_SOURCE=runner.cc -DRAVO_CONSUMER_LINK=ravo::compose)
  expect_one_problem()

  # FetchContent of the source tree gives the same targets (the project
  # checks them) and the same check.
  run(${CMAKE_COMMAND} -S ${project_dir} -B ${WORK_DIR}/fetched ${consumer_args}
      -DRAVO_FETCH_SOURCE_DIR=${RAVO_SOURCE_DIR} -DRAVO_CONSUMER_SOURCE=runner.cc -DRAVO_CONSUMER_LINK=ravo::adk)
  expect_failure("${needs_adk}" ${CMAKE_COMMAND} -S ${project_dir} -B ${WORK_DIR}/fetched
                 -DRAVO_CONSUMER_LINK=ravo::compose)
elseif(MODE STREQUAL "readme")
  # The section's code blocks, in order: the install commands, the
  # CMakeLists.txt, the main.cc and the commands that build and run it.
  file(READ ${RAVO_SOURCE_DIR}/README.md readme)
  string(FIND "${readme}" "\n## Use it in your project\n" start)
  if(start LESS 0)
    message(FATAL_ERROR "README.md has no section \"Use it in your project\"")
  endif()
  string(SUBSTRING "${readme}" ${start} -1 section)
  string(SUBSTRING "${section}" 1 -1 section)
  string(FIND "${section}" "\n## " end)
  if(end GREATER 0)
    string(SUBSTRING "${section}" 0 ${end} section)
  endif()
  set(want_languages sh cmake cpp sh)
  set(blocks 0)
  foreach(want IN LISTS want_languages)
    string(FIND "${section}" "\n```" open)
    if(open LESS 0)
      message(FATAL_ERROR "the section has ${blocks} code blocks, want ${want_languages}")
    endif()
    math(EXPR open "${open} + 4")
    string(SUBSTRING "${section}" ${open} -1 section)
    string(FIND "${section}" "\n" eol)
    string(SUBSTRING "${section}" 0 ${eol} language)
    if(NOT language STREQUAL want)
      message(FATAL_ERROR "code block ${blocks} of the section is \"${language}\", want \"${want}\"")
    endif()
    math(EXPR eol "${eol} + 1")
    string(SUBSTRING "${section}" ${eol} -1 section)
    string(FIND "${section}" "```" close)
    string(SUBSTRING "${section}" 0 ${close} block_${blocks})
    math(EXPR close "${close} + 3")
    string(SUBSTRING "${section}" ${close} -1 section)
    math(EXPR blocks "${blocks} + 1")
  endforeach()

  set(home ${WORK_DIR}/home)
  file(MAKE_DIRECTORY ${home})
  set(ENV{HOME} ${home})
  set(ENV{CXX} ${CXX})
  set(ENV{CXXFLAGS} "${FLAGS}")
  set(ENV{LDFLAGS} "${FLAGS}")
  unset(ENV{CMAKE_PREFIX_PATH})

  # The install commands: configured as written (so their options are the
  # project's), then installed from this build, which has the same libraries.
  string(REPLACE "\\\n" " " commands "${block_0}")
  string(REGEX REPLACE "[ \t]+" " " commands "${commands}")
  string(STRIP "${commands}" commands)
  string(REPLACE "\n" ";" commands "${commands}")
  list(LENGTH commands n)
  if(NOT n EQUAL 3)
    message(FATAL_ERROR "want three install commands (configure, build, install), got:\n${block_0}")
  endif()
  list(GET commands 0 configure_libraries)
  list(GET commands 1 build_libraries)
  list(GET commands 2 install_libraries)
  if(NOT configure_libraries MATCHES "^cmake -S \\. -B build-install "
     OR NOT build_libraries STREQUAL "cmake --build build-install"
     OR NOT install_libraries MATCHES "^cmake --install build-install ")
    message(FATAL_ERROR "the install commands changed their form; update this test:\n${block_0}")
  endif()
  string(REPLACE "-S . -B build-install " "-S '${RAVO_SOURCE_DIR}' -B '${WORK_DIR}/build-install' "
                 configure_libraries "${configure_libraries}")
  run(sh -c "${configure_libraries}")
  string(FIND "${out}" "Manually-specified variables were not used" unused)
  if(unused GREATER_EQUAL 0)
    message(FATAL_ERROR "the install commands set options the project does not have:\n${out}")
  endif()
  string(REPLACE "--install build-install " "--install '${RAVO_BUILD_DIR}' " install_libraries "${install_libraries}")
  run(sh -c "${install_libraries}")
  if(NOT EXISTS ${home}/.local/include/ravo/framework/compose/graph.h)
    message(FATAL_ERROR "the install commands put no headers under $HOME/.local/include/ravo")
  endif()

  # The program: main.cc is the quick start's graph program without its
  # opening comment.
  file(READ ${RAVO_SOURCE_DIR}/examples/quickstart/graph.cc graph)
  string(REGEX REPLACE "^(//[^\n]*\n)+\n?" "" graph "${graph}")
  if(NOT block_2 STREQUAL graph)
    message(FATAL_ERROR "the main.cc of README.md differs from examples/quickstart/graph.cc")
  endif()
  set(hello ${WORK_DIR}/hello)
  file(MAKE_DIRECTORY ${hello})
  file(WRITE ${hello}/CMakeLists.txt "${block_1}")
  file(WRITE ${hello}/main.cc "${block_2}")
  execute_process(COMMAND sh -c "${block_3}" WORKING_DIRECTORY ${hello} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the build commands of README.md failed (${rc}):\n${block_3}\n${out}")
  endif()
  expect(${hello}/build/hello
         "normal: a seat to Lyon next week\nurgent: a seat to Lyon today (a person calls back within the hour)")
else()
  message(FATAL_ERROR "MODE must be prefix, install, links, subdirectory or readme")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
