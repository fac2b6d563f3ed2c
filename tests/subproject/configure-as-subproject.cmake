# Configures a parent project that takes the checkout in with
# add_subdirectory(), as a program embedding the libraries would: every path
# of the build files must come from the project's own folders, not the
# parent's. Configure only: building is what every other test does.
#
#   cmake -DOLVEX_DIR=<checkout> -DWORK=<scratch folder> -DGENERATOR=<generator>
#         -DC_COMPILER=<cc> -DCXX_COMPILER=<c++> -P configure-as-subproject.cmake

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/parent)
file(WRITE ${WORK}/parent/CMakeLists.txt
"cmake_minimum_required(VERSION 3.25)
project(embedding LANGUAGES C CXX)
add_subdirectory(\"${OLVEX_DIR}\" olvex)
if(NOT TARGET olvex OR NOT TARGET vorn)
    message(FATAL_ERROR \"the libraries are not targets of the parent\")
endif()
")
execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${WORK}/parent -B ${WORK}/build -G ${GENERATOR}
            -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DVORN_BUILD_BENCH=OFF
    RESULT_VARIABLE status
    OUTPUT_VARIABLE out
    ERROR_VARIABLE out)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "configuring the checkout as a subproject failed:\n${out}")
endif()
file(REMOVE_RECURSE ${WORK})
message(STATUS "the checkout configures as a subproject")
