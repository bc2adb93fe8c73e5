# Builds and runs the consumer project of project/ against this build, as a
# user's project would use ravo. Run by ctest with cmake -P and:
#   MODE         install: installs this build into a fresh prefix, builds the
#                consumer with find_package, and links it once more with the
#                flags of pkg-config;
#                subdirectory: builds the consumer with add_subdirectory of the
#                source tree (a real build of the libraries it links).
#   RAVO_BUILD_DIR, RAVO_SOURCE_DIR, WORK_DIR, GENERATOR, CXX, FLAGS, JOBS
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

set(project_dir ${CMAKE_CURRENT_LIST_DIR}/project)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
set(configure ${CMAKE_COMMAND} -S ${project_dir} -B ${WORK_DIR}/build -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
              -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")

if(MODE STREQUAL "install")
  set(prefix ${WORK_DIR}/prefix)
  run(${CMAKE_COMMAND} --install ${RAVO_BUILD_DIR} --prefix ${prefix})
  foreach(header ravo/framework/compose/graph.h ravo/framework/adk/runner.h ravo/platform/json.h
                 ravo/framework/store/checkpoint_store.h ravo/framework/store/memory_store.h
                 ravo/ext/components/model/openai/chatmodel.h ravo/ext/stores/sqlite/sqlite_store.h)
    if(NOT EXISTS ${prefix}/include/${header})
      message(FATAL_ERROR "include/${header} is not installed")
    endif()
  endforeach()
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
elseif(MODE STREQUAL "subdirectory")
  run(${configure} -DRAVO_SOURCE_DIR=${RAVO_SOURCE_DIR} -DRAVO_CONSUMER_SOURCE=platform.cc
      -DRAVO_CONSUMER_LINK=ravo::platform)
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/build --target consumer --parallel ${JOBS})
  expect(${WORK_DIR}/build/consumer "hello, consumer!")
else()
  message(FATAL_ERROR "MODE must be install or subdirectory")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
