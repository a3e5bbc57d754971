# The SOAP interfaces: soapcpp2 turns an interface header of interfaces/
# into the serialisers, the server skeleton and the client stubs in the
# build tree (generated/interfaces/<namespace>/), never into the source tree.
#
#   vud_soap_generate(<target> HEADER <interfaces/x.h> NAMESPACE <ns>)
#
# makes the object library <target> from <ns>C.cpp, <ns>Server.cpp and
# <ns>Client.cpp.  The generated code lives in the C++ namespace <ns>
# (soapcpp2 -q), so that two interfaces can be linked into one program; the
# code that uses it includes "<ns>H.h" (and "<ns>Stub.h"), and the namespace
# table "<service name>.nsmap", from the directory the target's users get
# through target_include_directories(... ${VUD_SOAP_DIR_<target>}).  A
# program links PkgConfig::GSOAPSSLPP (gSOAP's C++ runtime over OpenSSL).
#
# What the runtime shares between interfaces (the SOAP header record, the
# fault and its detail) is generated once from interfaces/soap_env.h into
# the object library vud_soap_env (global namespace, soapcpp2 -penv); every
# program that links a SOAP interface links it too.  Only one translation
# unit of a program includes a .nsmap file (it defines the global table
# `namespaces`); a second interface in the same program sets its table on
# its own contexts with soap_set_namespaces().
find_package(PkgConfig REQUIRED)
pkg_check_modules(GSOAPSSLPP REQUIRED IMPORTED_TARGET gsoapssl++)
find_program(SOAPCPP2_PROGRAM soapcpp2 REQUIRED)
set(VUD_SOAP_IMPORT_DIR /usr/share/gsoap/import)

function(vud_soap_generate target)
  cmake_parse_arguments(ARG "" "HEADER;NAMESPACE" "" ${ARGN})
  set(dir ${CMAKE_BINARY_DIR}/generated/interfaces/${ARG_NAMESPACE})
  set(hdr ${CMAKE_SOURCE_DIR}/${ARG_HEADER})
  file(MAKE_DIRECTORY ${dir})
  set(ns ${ARG_NAMESPACE})
  set(outputs ${dir}/${ns}C.cpp ${dir}/${ns}Server.cpp ${dir}/${ns}Client.cpp
      ${dir}/${ns}H.h ${dir}/${ns}Stub.h)
  # -L: no soapClientLib/soapServerLib; -x: no sample messages; -w: no
  # WSDL/schema files; -q: the C++ namespace.
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${SOAPCPP2_PROGRAM} -L -x -w -q${ns} -I${VUD_SOAP_IMPORT_DIR} -d ${dir} ${hdr}
    DEPENDS ${hdr}
    WORKING_DIRECTORY ${dir}
    COMMENT "soapcpp2 ${ARG_HEADER}"
    VERBATIM)
  add_custom_target(${target}_gen DEPENDS ${outputs})
  set_source_files_properties(${dir}/${ns}C.cpp ${dir}/${ns}Server.cpp ${dir}/${ns}Client.cpp
    PROPERTIES COMPILE_OPTIONS "-w")
  add_library(${target} OBJECT ${dir}/${ns}C.cpp ${dir}/${ns}Server.cpp ${dir}/${ns}Client.cpp)
  target_include_directories(${target} PUBLIC ${dir} ${GSOAPSSLPP_INCLUDE_DIRS})
  target_compile_options(${target} PUBLIC ${GSOAPSSLPP_CFLAGS_OTHER})
  target_link_libraries(${target} PUBLIC PkgConfig::GSOAPSSLPP)
  add_dependencies(${target} ${target}_gen)
  set(VUD_SOAP_DIR_${target} ${dir} PARENT_SCOPE)
endfunction()

set(VUD_SOAP_ENV_DIR ${CMAKE_BINARY_DIR}/generated/interfaces/env)
file(MAKE_DIRECTORY ${VUD_SOAP_ENV_DIR})
add_custom_command(
  OUTPUT ${VUD_SOAP_ENV_DIR}/envC.cpp ${VUD_SOAP_ENV_DIR}/envH.h ${VUD_SOAP_ENV_DIR}/envStub.h
  COMMAND ${SOAPCPP2_PROGRAM} -L -x -w -penv -I${VUD_SOAP_IMPORT_DIR} -d ${VUD_SOAP_ENV_DIR}
          ${CMAKE_SOURCE_DIR}/interfaces/soap_env.h
  DEPENDS ${CMAKE_SOURCE_DIR}/interfaces/soap_env.h
  COMMENT "soapcpp2 interfaces/soap_env.h"
  VERBATIM)
set_source_files_properties(${VUD_SOAP_ENV_DIR}/envC.cpp PROPERTIES COMPILE_OPTIONS "-w")
add_library(vud_soap_env OBJECT ${VUD_SOAP_ENV_DIR}/envC.cpp)
target_include_directories(vud_soap_env PUBLIC ${VUD_SOAP_ENV_DIR} ${GSOAPSSLPP_INCLUDE_DIRS})
target_compile_options(vud_soap_env PUBLIC ${GSOAPSSLPP_CFLAGS_OTHER})
target_link_libraries(vud_soap_env PUBLIC PkgConfig::GSOAPSSLPP)
# The shared part goes into the client library, which every program links.
list(APPEND VUD_OBJECT_LIBS vud_soap_env)

# The daemons' interface (prefix hsm), in the client library so that every
# daemon can serve and call it.  Every source that includes a generated
# header or the runtime's header must see the runtime's flags (they change
# the runtime's context record), so they apply to the whole build.
vud_soap_generate(vud_soap_hsm HEADER interfaces/hsm.h NAMESPACE hsm)
list(APPEND VUD_OBJECT_LIBS vud_soap_hsm)
add_compile_options(${GSOAPSSLPP_CFLAGS_OTHER})
include_directories(SYSTEM ${GSOAPSSLPP_INCLUDE_DIRS})
# Its users include "hsmH.h", "hsmStub.h" and "hsm.nsmap"; the cluster folder
# is built after the code is generated.
include_directories(SYSTEM ${VUD_SOAP_DIR_vud_soap_hsm})
cmake_language(DEFER CALL add_dependencies vud_hsm_cluster vud_soap_hsm_gen)
