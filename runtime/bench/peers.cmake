# The peers of the benchmark network, for peer_bench (host trees) and
# insn_bench (host and cross trees; insn/ includes this file): ONNX
# Runtime (plugins/onnx's imported library and test writer) and XNNPACK
# (Debian's libxnnpack-dev with libpthreadpool-dev; a cross build takes the
# arm64 packages setup.sh unpacks into third_party/xnnpack-arm64).  Both are
# benchmark-only dependencies.
if(CMAKE_CROSSCOMPILING)
  set(KESTRUNE_XNNPACK_ROOT ${PROJECT_SOURCE_DIR}/third_party/xnnpack-arm64 CACHE PATH
    "XNNPACK for the target: include/ and lib/ of Debian's arm64 packages")
  set(xnn_include PATHS ${KESTRUNE_XNNPACK_ROOT}/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  set(xnn_lib PATHS ${KESTRUNE_XNNPACK_ROOT}/lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
endif()
find_path(KESTRUNE_XNNPACK_INCLUDE xnnpack.h ${xnn_include})
find_path(KESTRUNE_PTHREADPOOL_INCLUDE pthreadpool.h ${xnn_include})
find_library(KESTRUNE_XNNPACK XNNPACK ${xnn_lib})
find_library(KESTRUNE_PTHREADPOOL pthreadpool ${xnn_lib})
if(KESTRUNE_XNNPACK_INCLUDE AND KESTRUNE_PTHREADPOOL_INCLUDE AND KESTRUNE_XNNPACK AND KESTRUNE_PTHREADPOOL)
  set(KESTRUNE_HAVE_XNNPACK ON CACHE INTERNAL "")
else()
  set(KESTRUNE_HAVE_XNNPACK OFF CACHE INTERNAL "")
  message(STATUS "XNNPACK not found: the benchmarks run without it (setup.sh installs libxnnpack-dev)")
endif()

# Adds the network's ONNX model (onnx_net.cpp) and ONNX Runtime, and when
# found XNNPACK's (xnnpack_net.cpp), to `target`, defining KESTRUNE_HAVE_ORT
# and KESTRUNE_HAVE_XNNPACK; the libraries' folders go on its build RPATH.
# With ORT_AT_RUN the program opens ONNX Runtime itself (KESTRUNE_ORT_LIBRARY
# names the file) instead of linking it: its aarch64 library executes
# half-precision instructions as it loads, which an ARMv8.0 core lacks.
function(kestrune_bench_use_peers target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "ORT_AT_RUN" "" "")
  if(TARGET onnxruntime AND TARGET onnx_test_writer)
    get_target_property(ort_lib onnxruntime IMPORTED_LOCATION)
    get_filename_component(ort_dir ${ort_lib} DIRECTORY)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/onnx_net.cpp)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}
      ${PROJECT_SOURCE_DIR}/plugins/onnx/bench)
    target_compile_definitions(${target} PRIVATE KESTRUNE_HAVE_ORT)
    if(arg_ORT_AT_RUN)
      target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:onnxruntime,INTERFACE_INCLUDE_DIRECTORIES>)
      target_compile_definitions(${target} PRIVATE KESTRUNE_ORT_LIBRARY="${ort_lib}")
      target_link_libraries(${target} PRIVATE onnx_test_writer ${CMAKE_DL_LIBS})
    else()
      target_link_libraries(${target} PRIVATE onnx_test_writer onnxruntime)
      set_property(TARGET ${target} APPEND PROPERTY BUILD_RPATH ${ort_dir})
    endif()
  endif()
  if(KESTRUNE_HAVE_XNNPACK)
    get_filename_component(xnn_dir ${KESTRUNE_XNNPACK} DIRECTORY)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/xnnpack_net.cpp)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR} ${KESTRUNE_XNNPACK_INCLUDE}
      ${KESTRUNE_PTHREADPOOL_INCLUDE})
    target_compile_definitions(${target} PRIVATE KESTRUNE_HAVE_XNNPACK)
    target_link_libraries(${target} PRIVATE ${KESTRUNE_XNNPACK} ${KESTRUNE_PTHREADPOOL})
    set_property(TARGET ${target} APPEND PROPERTY BUILD_RPATH ${xnn_dir})
    # XNNPACK's own dependencies (cpuinfo, pthreadpool) sit beside it and
    # not in the target's system folders: an RPATH, which the loader also
    # searches for them (a RUNPATH serves the program's own needs only).
    if(CMAKE_CROSSCOMPILING)
      target_link_options(${target} PRIVATE -Wl,--disable-new-dtags -Wl,-rpath-link,${xnn_dir})
    endif()
  endif()
endfunction()

