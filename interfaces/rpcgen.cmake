# The root daemon's RPC program: rpcgen turns interfaces/vudrootd.x into
# the XDR routines, the client stubs and their header in the build tree
# (generated/interfaces/), never into the source tree.  The library's
# folders include the header as "interfaces/vudrootd.h".  libtirpc carries
# the RPC runtime.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TIRPC REQUIRED IMPORTED_TARGET libtirpc)
find_program(RPCGEN_PROGRAM rpcgen REQUIRED)

set(VUD_RPC_DIR ${CMAKE_BINARY_DIR}/generated/interfaces)
set(VUD_RPC_X ${CMAKE_SOURCE_DIR}/interfaces/vudrootd.x)
file(MAKE_DIRECTORY ${VUD_RPC_DIR})
set(VUD_RPC_OUTPUTS ${VUD_RPC_DIR}/vudrootd.h ${VUD_RPC_DIR}/vudrootd_xdr.c
    ${VUD_RPC_DIR}/vudrootd_clnt.c)
# rpcgen is run on a copy beside its outputs, so that the generated sources
# include their header by its bare name.  -M: the re-entrant forms, the
# result record is the caller's.
add_custom_command(
  OUTPUT ${VUD_RPC_OUTPUTS}
  COMMAND ${CMAKE_COMMAND} -E copy ${VUD_RPC_X} ${VUD_RPC_DIR}/vudrootd.x
  COMMAND ${CMAKE_COMMAND} -E rm -f ${VUD_RPC_OUTPUTS}
  COMMAND ${RPCGEN_PROGRAM} -M -h -o vudrootd.h vudrootd.x
  COMMAND ${RPCGEN_PROGRAM} -M -c -o vudrootd_xdr.c vudrootd.x
  COMMAND ${RPCGEN_PROGRAM} -M -l -o vudrootd_clnt.c vudrootd.x
  DEPENDS ${VUD_RPC_X}
  WORKING_DIRECTORY ${VUD_RPC_DIR}
  COMMENT "rpcgen interfaces/vudrootd.x"
  VERBATIM)
add_custom_target(vud_rpcgen DEPENDS ${VUD_RPC_OUTPUTS})

# The generated XDR code declares a scratch variable it does not use in
# every routine.
set_source_files_properties(${VUD_RPC_DIR}/vudrootd_xdr.c ${VUD_RPC_DIR}/vudrootd_clnt.c
  PROPERTIES COMPILE_OPTIONS "-Wno-unused-variable;-Wno-unused-parameter")
add_library(vud_interfaces_rpc OBJECT ${VUD_RPC_DIR}/vudrootd_xdr.c ${VUD_RPC_DIR}/vudrootd_clnt.c)
target_include_directories(vud_interfaces_rpc PRIVATE ${VUD_RPC_DIR} ${TIRPC_INCLUDE_DIRS})
add_dependencies(vud_interfaces_rpc vud_rpcgen)
list(APPEND VUD_OBJECT_LIBS vud_interfaces_rpc)

# Every folder may include the generated header, which includes the RPC
# runtime's headers.
include_directories(SYSTEM ${TIRPC_INCLUDE_DIRS})
