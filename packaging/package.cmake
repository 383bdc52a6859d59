# What is installed, and the Debian packages made of it with CPack:
#   orbpush      the console program, its manual page, the sample
#                configuration and the systemd units; no window library
#   orbpush-gui  the window program, which orbpush starts when a display is set
# Both come from one build: cd <build> && cpack -G DEB. The packages install
# below /usr whatever prefix the build was configured with; cmake --install
# uses that prefix (/usr/local by default).

# Installing and packaging take what is built and build nothing themselves
# (make install and make package build first), so a packaging test does not
# rebuild the tree under the other tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(ORBPUSH_PACKAGE_MAINTAINER "orbPush developers <orbpush@example.org>"
    CACHE STRING "The Maintainer field of the Debian packages")

install(TARGETS orbpush RUNTIME DESTINATION bin COMPONENT orbpush)

# The manual page, compressed as Debian installs manual pages.
set(ORBPUSH_MANPAGE_GZ ${CMAKE_CURRENT_BINARY_DIR}/packaging/orbpush.1.gz)
add_custom_command(
  OUTPUT ${ORBPUSH_MANPAGE_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging
  COMMAND gzip -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/packaging/orbpush.1 > ${ORBPUSH_MANPAGE_GZ}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/orbpush.1
  COMMENT "Compressing the manual page")
add_custom_target(orbpush-manpage ALL DEPENDS ${ORBPUSH_MANPAGE_GZ})
install(FILES ${ORBPUSH_MANPAGE_GZ} DESTINATION share/man/man1 COMPONENT orbpush)

install(FILES packaging/orbPush.ini.sample DESTINATION share/doc/orbpush COMPONENT orbpush)

# The systemd units, system and user, below <prefix>/lib/systemd, where
# systemd looks for /usr as for /usr/local. They name the program by its
# installed path: /usr/bin/orbpush in the sources and the packages, the
# prefix's bin/orbpush otherwise. They are written when installing, as the
# prefix is known only then: CPack installs with /usr, cmake --install with
# the configured prefix or its --prefix.
set(ORBPUSH_UNIT_SOURCES
    system ${CMAKE_CURRENT_SOURCE_DIR}/packaging/systemd/orbpush@.service
    system ${CMAKE_CURRENT_SOURCE_DIR}/packaging/systemd/orbpush@.timer
    user ${CMAKE_CURRENT_SOURCE_DIR}/packaging/systemd/user/orbpush@.service
    user ${CMAKE_CURRENT_SOURCE_DIR}/packaging/systemd/user/orbpush@.timer)
install(CODE "
  set(units \"${ORBPUSH_UNIT_SOURCES}\")
  while(units)
    list(POP_FRONT units kind source)
    get_filename_component(name \"\${source}\" NAME)
    file(READ \"\${source}\" text)
    string(REPLACE \"/usr/bin/orbpush \" \"\${CMAKE_INSTALL_PREFIX}/bin/orbpush \" text \"\${text}\")
    set(unit \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/\${kind}/\${name}\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${unit}\")
    file(WRITE \"\$ENV{DESTDIR}\${unit}\" \"\${text}\")
    file(CHMOD \"\$ENV{DESTDIR}\${unit}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")
  endwhile()
" COMPONENT orbpush)

if(TARGET orbpush-gui)
  install(TARGETS orbpush-gui RUNTIME DESTINATION bin COMPONENT gui)
endif()

# The Debian packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orbpush)
set(CPACK_PACKAGE_VENDOR "orbPush")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ORBPUSH_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORBPUSH_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL orbpush)
if(TARGET orbpush-gui)
  list(APPEND CPACK_COMPONENTS_ALL gui)
endif()
# orbpush_<version>_<arch>.deb, orbpush-gui_<version>_<arch>.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Run-time dependencies from the built programs, through dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_ORBPUSH_PACKAGE_NAME orbpush)
set(CPACK_DEBIAN_ORBPUSH_PACKAGE_SECTION net)
# SFTP runs the system's ssh client.
set(CPACK_DEBIAN_ORBPUSH_PACKAGE_DEPENDS "openssh-client")
set(CPACK_COMPONENT_ORBPUSH_DESCRIPTION
    "mirror a local folder onto an FTP server, unattended
orbpush walks a local folder and brings one folder of an FTP server in line
with it: it uploads the files that are missing on the server or differ in
size, and deletes from the server the files older than a given number of
days. Each run writes a log and a list of recent files, and mails a short
report. FTP over TLS (explicit or implicit) and SMTP with STARTTLS are
supported.
.
This package holds the console program, its manual page, a commented sample
configuration, and systemd service and timer templates (system and user)
that run it every hour for each configured site. It needs no graphical
libraries; the window front end is in orbpush-gui.")

set(CPACK_DEBIAN_GUI_PACKAGE_NAME orbpush-gui)
set(CPACK_DEBIAN_GUI_PACKAGE_SECTION net)
# The window program runs the same version of the program's work.
set(CPACK_DEBIAN_GUI_PACKAGE_DEPENDS "orbpush (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_GUI_DESCRIPTION
    "mirror a local folder onto an FTP server - window front end
orbpush walks a local folder and brings one folder of an FTP server in line
with it, then logs, lists the recent files and mails a report.
.
This package holds orbpush-gui, the small window that shows a run's progress.
orbpush starts it by itself when a display is set and can be opened.")

# The folders in the packages are open to all (0755) whatever the umask of
# whoever makes them: installing makes folders as the umask says.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_BINARY_DIR}/packaging/open_folders.cmake)
file(WRITE ${CPACK_PRE_BUILD_SCRIPTS} [=[
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                      WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
]=])

include(CPack)
