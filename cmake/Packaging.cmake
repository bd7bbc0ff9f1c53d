# A Debian package made by CPack from the install rules (cmake/Install.cmake):
#   cmake --build <dir> && cpack --config <dir>/CPackConfig.cmake -B <dir>
# scripts/package does this for a release build.
set(VERUMINA_PACKAGE_MAINTAINER "verumina developers <verumina@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME verumina)
# The package takes the project's version; the program itself states it only in its version dialog
# and --version.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VERUMINA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sub-audio alpha-band sine tone player with a Japanese interface")
# CPack takes the lines as they are: keep them within 80 columns for the Description field.
set(CPACK_PACKAGE_DESCRIPTION [[
ヴェルミナ (verumina) plays a sine tone at one of three frequencies of the
alpha band of brain waves, 10 Hz, 12 Hz or 8 Hz, through the desktop's sound
server (PulseAudio, or PipeWire through pipewire-pulse): two seconds of tone
every 4.1 seconds, until it is stopped. The tones lie below the range of
hearing.

It is one small window with three choices and a play/stop button, a
description window and a version dialog, all in Japanese. It keeps no files
and has no settings.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# The libraries come from dpkg-shlibdeps on the binary; the fonts are what the windows' faces fall
# back to, which no library dependency would bring.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-ipafont-gothic, fonts-ipafont-mincho")
# Without a sound server the program runs silently.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse")
# The program starts on X11 (XWayland in a Wayland session) by itself; only a session without any X
# display needs Qt's Wayland plugin.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "qt6-wayland")

include(CPack)
