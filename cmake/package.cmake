# Debian package: `cpack -G DEB` in a build directory. The layout is that of
# cmake/install.cmake with the prefix /usr; the maintainer scripts create the
# system user tavrik-update, set up the data directory for it and handle the
# systemd units.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrik-update)
set(CPACK_PACKAGE_VENDOR "tavrik-update")
set(CPACK_PACKAGE_CONTACT "${TAVRIK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps a local copy of antivirus signature files current")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "tavrik-update downloads an antivirus vendor's update index over HTTPS,\n"
  "compares the digest of the published signature archive with the one\n"
  "recorded at the last installation and, when they differ, downloads the\n"
  "archive and unpacks it into its data directory.\n"
  "A systemd timer starts it once a day as an unprivileged system user; a\n"
  "cron entry is included as an example for systems without systemd.")
# The data directory is an absolute install destination; staging through
# DESTDIR keeps it inside the package instead of the build machine's /var.
# With DESTDIR staging CPack installs with CPACK_INSTALL_PREFIX.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries (OpenSSL, zlib, ISA-L) are found by dpkg-shlibdeps;
# adduser is what postinst creates the system user with; without the trust
# store of ca-certificates no server certificate would ever verify.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, ca-certificates")

# The maintainer scripts need the data directory as the package lays it out.
if(IS_ABSOLUTE "${TAVRIK_DATA_DIR}")
  set(TAVRIK_PACKAGE_DATA_DIR "${TAVRIK_DATA_DIR}")
else()
  set(TAVRIK_PACKAGE_DATA_DIR "${CPACK_PACKAGING_INSTALL_PREFIX}/${TAVRIK_DATA_DIR}")
endif()
set(tavrik_debian_dir "${CMAKE_CURRENT_BINARY_DIR}/packaging/debian")
foreach(script postinst prerm postrm)
  configure_file("${PROJECT_SOURCE_DIR}/packaging/debian/${script}.in"
    "${tavrik_debian_dir}/${script}" @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
# dpkg keeps an administrator's edits of a conffile on upgrades; cpack marks
# none by itself.
file(CONFIGURE OUTPUT "${tavrik_debian_dir}/conffiles" CONTENT "/etc/default/tavrik-update\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${tavrik_debian_dir}/postinst;${tavrik_debian_dir}/prerm;${tavrik_debian_dir}/postrm;${tavrik_debian_dir}/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# cpack dates every member of the package, and the package's own archive
# headers, with SOURCE_DATE_EPOCH from its environment (with its clock when
# there is none): a packager's setting wins, else that of the configuration.
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_BINARY_DIR}/CPackProjectConfig.cmake")
file(CONFIGURE OUTPUT "${CPACK_PROJECT_CONFIG_FILE}" CONTENT [[
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "@TAVRIK_SOURCE_DATE_EPOCH@")
endif()
]] @ONLY)

include(CPack)
