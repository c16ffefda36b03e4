# Install layout. The program keeps its signature files and state file in the
# directory of its own executable, so the executable lives in a data directory
# of its own and the command in bin/ is a symbolic link to it: started through
# the link, the program still works in the data directory.
include(GNUInstallDirs)

set(TAVRIK_DATA_DIR "/var/lib/tavrik-update" CACHE PATH
    "Directory that holds the executable, the signature files and the state file")

# Only the shipped program is installed; the test build tavrik-update-e2e never is.
install(TARGETS tavrik-update
  RUNTIME DESTINATION "${TAVRIK_DATA_DIR}"
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
              GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# man-db reads compressed pages, and Debian ships them compressed; -n keeps
# the result independent of the build time.
set(tavrik_man_page "${CMAKE_CURRENT_BINARY_DIR}/docs/tavrik-update.1.gz")
add_custom_command(OUTPUT "${tavrik_man_page}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/docs"
  COMMAND gzip -9 -n -c "${PROJECT_SOURCE_DIR}/docs/tavrik-update.1" > "${tavrik_man_page}"
  DEPENDS "${PROJECT_SOURCE_DIR}/docs/tavrik-update.1"
  VERBATIM)
add_custom_target(tavrik_man_page ALL DEPENDS "${tavrik_man_page}")
install(FILES "${tavrik_man_page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

# Everything below depends on the prefix, which is only known at install time
# (cmake --install --prefix, CPack's staging prefix), so it runs then.
set(tavrik_install_code [[
  set(tavrik_data_dir "@TAVRIK_DATA_DIR@")
  if(NOT IS_ABSOLUTE "${tavrik_data_dir}")
    set(tavrik_data_dir "${CMAKE_INSTALL_PREFIX}/${tavrik_data_dir}")
  endif()
  set(tavrik_bin_dir "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@")

  # A relative link keeps working inside DESTDIR and an unpacked package root.
  file(RELATIVE_PATH tavrik_link_target "${tavrik_bin_dir}" "${tavrik_data_dir}/tavrik-update")
  set(tavrik_link "$ENV{DESTDIR}${tavrik_bin_dir}/tavrik-update")
  message(STATUS "Installing: ${tavrik_link} -> ${tavrik_link_target}")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${tavrik_bin_dir}")
  file(REMOVE "${tavrik_link}")
  file(CREATE_LINK "${tavrik_link_target}" "${tavrik_link}" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${tavrik_bin_dir}/tavrik-update")

  # The examples name the installed paths, so they are filled in here.
  set(tavrik_examples "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_DOCDIR@/examples")
  foreach(example tavrik-update.service tavrik-update.timer tavrik-update.cron)
    file(READ "@PROJECT_SOURCE_DIR@/contrib/${example}" text)
    string(REPLACE "/usr/bin/tavrik-update" "${tavrik_bin_dir}/tavrik-update" text "${text}")
    string(REPLACE "/var/lib/tavrik-update" "${tavrik_data_dir}" text "${text}")
    message(STATUS "Installing: $ENV{DESTDIR}${tavrik_examples}/${example}")
    file(WRITE "$ENV{DESTDIR}${tavrik_examples}/${example}" "${text}")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${tavrik_examples}/${example}")
  endforeach()
]])
string(CONFIGURE "${tavrik_install_code}" tavrik_install_code @ONLY)
install(CODE "${tavrik_install_code}")
