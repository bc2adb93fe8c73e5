# Checks that a source file does not compile and that the compiler says why.
# Run by ctest with cmake -P and CXX, SOURCE, INCLUDES (a list), EXPECT (a
# regular expression the compiler's output must match).
execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only ${INCLUDES} ${SOURCE} RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0)
  message(FATAL_ERROR "${SOURCE} compiled, but must not")
endif()
if(NOT out MATCHES "${EXPECT}")
  message(FATAL_ERROR "${SOURCE} failed without the expected message (${EXPECT}):\n${out}")
endif()
