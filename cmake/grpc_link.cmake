# grpc_libs: gRPC (without TLS), Protocol Buffers and Abseil, as one link target.
#
# STATIC_GRPC links the three from their static archives: a process that starts often then loads
# one file instead of some fifty shared objects and their relocations. The C and system libraries
# stay shared. It defaults to ON only where every archive is installed.
add_library(grpc_libs INTERFACE)

# The archives that grpc++_unsecure and protobuf need, in the names that pkg-config gives; upb,
# re2, c-ares and address_sorting are used by libgrpc_unsecure but missing from its .pc file.
set(_grpc_system_libs atomic rt m dl)
# One call to pkg-config, not pkg_check_modules(): that asks it some 16 things, and each answer
# walks Abseil's graph of .pc files again, which took 20 s of a first configure.
set(_grpc_archive_names)
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --static --libs-only-l grpc++_unsecure protobuf
                  OUTPUT_VARIABLE _grpc_pc_libs RESULT_VARIABLE _grpc_pc_status
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_grpc_pc_status EQUAL 0)
    separate_arguments(_grpc_pc_libs UNIX_COMMAND "${_grpc_pc_libs}")
    list(TRANSFORM _grpc_pc_libs REPLACE "^-l" "")
    set(_grpc_archive_names ${_grpc_pc_libs} upb re2 cares address_sorting)
    list(REMOVE_DUPLICATES _grpc_archive_names)
    list(REMOVE_ITEM _grpc_archive_names ${_grpc_system_libs})
  endif()
endif()

set(_grpc_archives)
set(_grpc_archives_found FALSE)
if(_grpc_archive_names)
  set(_grpc_archives_found TRUE)
  foreach(name IN LISTS _grpc_archive_names)
    find_library(GRPC_ARCHIVE_${name} NAMES lib${name}.a NO_CACHE)
    if(NOT GRPC_ARCHIVE_${name})
      set(_grpc_archives_found FALSE)
      break()
    endif()
    list(APPEND _grpc_archives ${GRPC_ARCHIVE_${name}})
  endforeach()
endif()

option(STATIC_GRPC "Link gRPC, Protocol Buffers and Abseil statically" ${_grpc_archives_found})

if(STATIC_GRPC)
  if(NOT _grpc_archives_found)
    message(FATAL_ERROR "STATIC_GRPC is ON but the static archives of gRPC, protobuf or Abseil "
                        "are not all installed (pkg-config grpc++_unsecure protobuf, lib*.a)")
  endif()
  message(STATUS "gRPC, protobuf and Abseil: static (${CMAKE_LIBRARY_ARCHITECTURE})")
  # The headers are those of the packages' own targets; only the libraries differ.
  foreach(pkg gRPC::grpc++_unsecure protobuf::libprotobuf absl::status)
    target_include_directories(grpc_libs SYSTEM INTERFACE
                               $<TARGET_PROPERTY:${pkg},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(grpc_libs INTERFACE
                               $<TARGET_PROPERTY:${pkg},INTERFACE_COMPILE_DEFINITIONS>)
  endforeach()
  # The archives refer to each other in more than one direction; a rescanned group resolves
  # them without our keeping an order by hand.
  string(REPLACE ";" "," _grpc_group "${_grpc_archives}")
  target_link_libraries(grpc_libs INTERFACE "$<LINK_GROUP:RESCAN,${_grpc_group}>"
                                            ${_grpc_system_libs} Threads::Threads)
else()
  message(STATUS "gRPC, protobuf and Abseil: shared")
  target_link_libraries(grpc_libs INTERFACE gRPC::grpc++_unsecure protobuf::libprotobuf
                                            absl::status Threads::Threads)
endif()
