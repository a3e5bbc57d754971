// The platform side of the file subsystem: what this platform offers of
// plug-ins and where it finds them.
#pragma once

// Size of the buffer psGetPluginInstallDir fills.
constexpr unsigned PS_PLUGIN_DIR_SIZE = 1024;

// 1: plug-ins are supported on this platform.
int psPluginSupported();

// Writes the plug-in directory to path (PS_PLUGIN_DIR_SIZE bytes): the
// installation directory followed by "plugins" when that is a directory;
// "/opt/velmar/zim/client/ba/bin/plugins" when it does not exist; path is
// left as it is when it exists but is no directory.  A privileged process
// (root or set-id) takes the fixed installation directory and never the
// environment.  Returns 0.
int psGetPluginInstallDir(char *path);
