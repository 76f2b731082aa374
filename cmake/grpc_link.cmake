# grpc_libs: gRPC (without TLS), Protocol Buffers and Abseil, as one link target.
add_library(grpc_libs INTERFACE)
target_link_libraries(grpc_libs INTERFACE gRPC::grpc++_unsecure protobuf::libprotobuf absl::status
                                          Threads::Threads)
