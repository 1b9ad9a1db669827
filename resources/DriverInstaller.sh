#!/bin/sh
# The driver installer that the tool carries as "DriverInstaller.exe". This build has no
# driver package yet: it installs nothing and says so, and fails so that the tool does
# not take the drivers for installed.
echo "DriverInstaller: this build carries no driver package; nothing was installed." >&2
exit 1
