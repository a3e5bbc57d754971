# Installation of the programs and of the message catalogue.
#
# Everything goes into <prefix>/bin, the installation directory; with the
# default prefix that is /opt/velmar/zim/client/ba/bin, where the programs
# look for their files (the catalogue under EN_US/, the system options file
# vud.sys, the trusted agent beside the client, the DMAPI broker).  The
# systemd units go to /lib/systemd/system, where systemd reads them, whatever
# the prefix.  Another prefix or DESTDIR stages the same tree elsewhere, for
# packaging.  `make install` builds the programs (target vud_programs) and
# runs `cmake --install`; `make uninstall` runs the generated
# vud_uninstall.cmake, which removes the files of the install manifest
# (every file the installation wrote, whichever rule wrote it).

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/opt/velmar/zim/client/ba" CACHE PATH
      "Installation prefix; the programs go to <prefix>/bin" FORCE)
endif()
set(VUD_INSTALL_BIN bin)
# What make install builds first.
add_custom_target(vud_programs)

# vud_install_program(target [SETUID_ROOT]): installs a program into the
# installation directory.  SETUID_ROOT: owned by root with the set-user-id
# bit (mode 04755); an installation by another user than root warns, since
# such a program cannot work.
function(vud_install_program target)
  cmake_parse_arguments(arg "SETUID_ROOT" "" "" ${ARGN})
  set(perms OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
            WORLD_READ WORLD_EXECUTE)
  if(arg_SETUID_ROOT)
    list(APPEND perms SETUID)
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${VUD_INSTALL_BIN} PERMISSIONS ${perms})
  if(arg_SETUID_ROOT)
    # chown takes the set-user-id bit away, so the mode is set after it.
    install(CODE "
      set(_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VUD_INSTALL_BIN}/${target}\")
      execute_process(COMMAND id -u OUTPUT_VARIABLE _uid OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(_uid STREQUAL \"0\")
        execute_process(COMMAND chown 0:0 \${_file} RESULT_VARIABLE _owner)
        execute_process(COMMAND chmod 04755 \${_file} RESULT_VARIABLE _mode)
        if(NOT _owner EQUAL 0 OR NOT _mode EQUAL 0)
          message(FATAL_ERROR \"\${_file}: cannot make it root's with the set-user-id bit\")
        endif()
      else()
        message(WARNING \"\${_file} works only when owned by root: install as root\")
      endif()")
  endif()
  add_dependencies(vud_programs ${target})
  set_property(GLOBAL APPEND PROPERTY VUD_INSTALLED_FILES ${VUD_INSTALL_BIN}/${target})
endfunction()

# vud_install_file(file subdirectory): a data file of the programs, mode 0644,
# into <prefix>/bin/<subdirectory>.
function(vud_install_file file subdir)
  install(FILES ${file} DESTINATION ${VUD_INSTALL_BIN}/${subdir}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  get_filename_component(name ${file} NAME)
  set_property(GLOBAL APPEND PROPERTY VUD_INSTALLED_FILES ${VUD_INSTALL_BIN}/${subdir}/${name})
endfunction()

# vud_install_unit(file): a systemd unit, mode 0644, into /lib/systemd/system
# (under DESTDIR), where systemd reads the units of packages.
set(VUD_INSTALL_UNITS /lib/systemd/system)
function(vud_install_unit file)
  if(NOT IS_ABSOLUTE "${file}")
    set(file "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
  endif()
  install(FILES ${file} DESTINATION ${VUD_INSTALL_UNITS}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  get_filename_component(name ${file} NAME)
  set_property(GLOBAL APPEND PROPERTY VUD_INSTALLED_UNITS ${VUD_INSTALL_UNITS}/${name})
endfunction()

# Called once every program is known: the uninstall script and target.
# make install also builds what the administrator's guide copies from the
# build tree next to the installed programs: the stand-ins of the cluster
# file system's library and administration command.
function(vud_write_uninstall)
  foreach(_standin IN ITEMS vrex vrexvud)
    if(TARGET ${_standin})
      add_dependencies(vud_programs ${_standin})
    endif()
  endforeach()
  get_property(VUD_UNINSTALL_FILES GLOBAL PROPERTY VUD_INSTALLED_FILES)
  get_property(VUD_UNINSTALL_UNITS GLOBAL PROPERTY VUD_INSTALLED_UNITS)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/uninstall.cmake.in
                 ${CMAKE_BINARY_DIR}/vud_uninstall.cmake @ONLY)
  add_custom_target(uninstall COMMAND ${CMAKE_COMMAND} -P ${CMAKE_BINARY_DIR}/vud_uninstall.cmake)
endfunction()

# The annotated sample configuration files, as examples into
# <prefix>/bin/samples (never over the node's own files).
file(GLOB VUD_SAMPLE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/scripts/samples/*)
foreach(_sample ${VUD_SAMPLE_FILES})
  vud_install_file(${_sample} samples)
endforeach()
