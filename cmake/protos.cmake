# generate_protos(TARGET PROTOS a.proto... [GRPC a.proto...])
# A static library of the messages of the .proto files, and of the gRPC stubs of those under GRPC,
# generated at build time by protobuf_generate(). a/b.proto gives a/b.pb.h (and a/b.grpc.pb.h),
# included by that path.
#
# Call it from the CMakeLists.txt of the folder that the .proto files import each other from:
# protobuf_generate() puts the calling folder first on protoc's import path, and protoc names a
# file by the first import folder that holds it. Called from anywhere else, the files would be
# generated and registered under names other than those their imports use.
function(generate_protos target)
  cmake_parse_arguments(ARG "" "" "PROTOS;GRPC" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_gen)
  # protoc writes below its output folder but does not make it.
  file(MAKE_DIRECTORY ${out_dir})
  add_library(${target} STATIC)
  protobuf_generate(TARGET ${target} PROTOS ${ARG_PROTOS} PROTOC_OUT_DIR ${out_dir})
  if(ARG_GRPC)
    protobuf_generate(TARGET ${target} PROTOS ${ARG_GRPC} PROTOC_OUT_DIR ${out_dir}
                      LANGUAGE grpc GENERATE_EXTENSIONS .grpc.pb.h .grpc.pb.cc
                      PLUGIN protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
  endif()
  # SYSTEM: our warnings must not fire on generated headers.
  target_include_directories(${target} SYSTEM PUBLIC ${out_dir})
  target_link_libraries(${target} PUBLIC grpc_libs)
endfunction()
