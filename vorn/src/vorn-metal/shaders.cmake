# Included by vorn/CMakeLists.txt when the GPU backend is built; paths are
# relative to vorn/.

# The GPU backend's shader source: one text in the shading language, placed
# in the program as text (the device "compiles" it at start) and compiled
# here as C++ for the stand-in GPU. The text is the front files followed by
# the shader files, joined in this order. Each shader file becomes a C++ unit
# of its own (the front files in front of it), so the units compile in
# parallel and a change rebuilds one; a shader file may use only what the
# front files and the file itself declare. The index unit embeds the text and
# registers every unit's kernels under its hash. Append new shader files to
# VORN_METAL_SHADERS.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(VORN_METAL_SHADER_DIR ${CMAKE_CURRENT_SOURCE_DIR}/src/vorn-metal/shaders)
set(VORN_METAL_SHADER_FRONT
    ${VORN_METAL_SHADER_DIR}/prelude.metal
    ${CMAKE_CURRENT_SOURCE_DIR}/src/vorn-metal/kargs.h
    ${VORN_METAL_SHADER_DIR}/quant-tables.metal
    ${VORN_METAL_SHADER_DIR}/quants.metal)
set(VORN_METAL_SHADERS
    ${VORN_METAL_SHADER_DIR}/bin.metal
    ${VORN_METAL_SHADER_DIR}/norm.metal
    ${VORN_METAL_SHADER_DIR}/unary.metal
    ${VORN_METAL_SHADER_DIR}/glu.metal
    ${VORN_METAL_SHADER_DIR}/conv.metal
    ${VORN_METAL_SHADER_DIR}/mul-mat.metal
    ${VORN_METAL_SHADER_DIR}/copy.metal
    ${VORN_METAL_SHADER_DIR}/layout.metal
    ${VORN_METAL_SHADER_DIR}/flash-attn.metal
    ${VORN_METAL_SHADER_DIR}/softmax-rope.metal
    ${VORN_METAL_SHADER_DIR}/reduce.metal
    ${VORN_METAL_SHADER_DIR}/sequence.metal)
set(VORN_METAL_GEN ${CMAKE_CURRENT_BINARY_DIR}/vorn-metal)
set(VORN_METAL_BUILD ${olvex_SOURCE_DIR}/tools/msl-build.py)
file(MAKE_DIRECTORY ${VORN_METAL_GEN})
set(VORN_METAL_UNITS)
foreach(shader IN LISTS VORN_METAL_SHADERS)
    get_filename_component(stem ${shader} NAME_WE)
    set(unit ${VORN_METAL_GEN}/shader-${stem}.cpp)
    add_custom_command(
        OUTPUT ${unit}
        COMMAND Python3::Interpreter ${VORN_METAL_BUILD} ${unit} main --unit ${VORN_METAL_SHADER_FRONT} ${shader}
        DEPENDS ${VORN_METAL_SHADER_FRONT} ${shader} ${VORN_METAL_BUILD}
        COMMENT "Shader unit ${stem}: lint and C++ form"
        VERBATIM)
    list(APPEND VORN_METAL_UNITS ${unit})
    # a file that tests the tensor macro also gets its tensor-unit form
    file(READ ${shader} shader_text)
    string(FIND "${shader_text}" "VORN_METAL_HAS_TENSOR" tensor_at)
    if(NOT tensor_at EQUAL -1)
        set(unit ${VORN_METAL_GEN}/shader-${stem}-tensor.cpp)
        add_custom_command(
            OUTPUT ${unit}
            COMMAND Python3::Interpreter ${VORN_METAL_BUILD} ${unit} main --unit --tensor ${VORN_METAL_SHADER_FRONT} ${shader}
            DEPENDS ${VORN_METAL_SHADER_FRONT} ${shader} ${VORN_METAL_BUILD}
            COMMENT "Shader unit ${stem}, tensor-unit form: lint and C++ form"
            VERBATIM)
        list(APPEND VORN_METAL_UNITS ${unit})
    endif()
endforeach()
# The device's probes of the tensor unit: two small programs of their own,
# embedded as texts (vorn_metal_probe_<type>_start/_end).
foreach(probe f16 bf16)
    add_custom_command(
        OUTPUT ${VORN_METAL_GEN}/probe-${probe}.cpp ${VORN_METAL_GEN}/probe-${probe}.metal
        COMMAND Python3::Interpreter ${VORN_METAL_BUILD} ${VORN_METAL_GEN}/probe-${probe}.cpp probe_${probe}
                --text ${VORN_METAL_GEN}/probe-${probe}.metal --embed vorn_metal_probe_${probe}
                ${VORN_METAL_SHADER_DIR}/probes/tensor-${probe}.metal
        DEPENDS ${VORN_METAL_SHADER_DIR}/probes/tensor-${probe}.metal ${VORN_METAL_BUILD}
        COMMENT "Tensor probe ${probe}"
        VERBATIM)
    list(APPEND VORN_METAL_UNITS ${VORN_METAL_GEN}/probe-${probe}.cpp)
endforeach()
list(LENGTH VORN_METAL_SHADER_FRONT VORN_METAL_N_FRONT)
add_custom_command(
    OUTPUT ${VORN_METAL_GEN}/shaders.cpp ${VORN_METAL_GEN}/vorn-metal.metal
    COMMAND Python3::Interpreter ${VORN_METAL_BUILD} ${VORN_METAL_GEN}/shaders.cpp main --index
            --text ${VORN_METAL_GEN}/vorn-metal.metal --embed vorn_metallib --front ${VORN_METAL_N_FRONT}
            ${VORN_METAL_SHADER_FRONT} ${VORN_METAL_SHADERS}
    DEPENDS ${VORN_METAL_SHADER_FRONT} ${VORN_METAL_SHADERS} ${VORN_METAL_BUILD}
    COMMENT "Shader source: joined text, hash and registry"
    VERBATIM)
target_sources(vorn PRIVATE ${VORN_METAL_GEN}/shaders.cpp ${VORN_METAL_UNITS})
set_source_files_properties(${VORN_METAL_GEN}/shaders.cpp ${VORN_METAL_UNITS} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# The sanitizer builds compile the shader units unoptimised: at -O1 the
# optimiser over their inlined, instrumented lane code took three to six
# times as long (flash-attn 92 s against 14 s with the address checks, 36
# against 12 s with the thread checks), while their tests there run small
# launches whose time goes mostly to the executor, which stays optimised.
set(VORN_METAL_UNIT_OPTIONS ${VORN_ADDRESS_CHECKS_OFF})
if(VORN_SANITIZE OR VORN_TSAN)
    list(APPEND VORN_METAL_UNIT_OPTIONS -O0)
endif()
set_property(SOURCE ${VORN_METAL_UNITS} PROPERTY COMPILE_OPTIONS ${VORN_METAL_UNIT_OPTIONS})
