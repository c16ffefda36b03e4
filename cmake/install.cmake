# Install layout. The program keeps its signature files and state file in the
# directory of its own executable, so the executable lives in a data directory
# of its own. The command in bin/ is a small launcher that starts it there and,
# when root starts it, switches to the service user first, so that no file in
# the data directory ever becomes root's.
include(GNUInstallDirs)

set(TAVRIK_DATA_DIR "/var/lib/tavrik-update" CACHE PATH
    "Directory that holds the executable, the signature files and the state file")
set(TAVRIK_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH
    "Directory of the system's systemd units (relative: below the install prefix)")
# Helper programs of the package (what the service or the launcher may run
# besides the program itself) go into ${CMAKE_INSTALL_PREFIX}/${TAVRIK_LIB_DIR}.
set(TAVRIK_LIB_DIR "lib/tavrik-update" CACHE PATH
    "Directory of the package's helper programs, below the install prefix")
set(TAVRIK_STATUS_DIR "/var/lib/tavrik-update-status" CACHE PATH
    "Directory of the run wrapper's status file (writable by the service user)")
# node_exporter's textfile directory, which the run wrapper writes its metrics
# to when it exists; the service's unit may write there.
set(TAVRIK_METRICS_DIR "/var/lib/prometheus/node-exporter" CACHE PATH
    "node_exporter's textfile directory: the run wrapper writes its metrics there when it exists")
# The text files that carry the version take it from project(VERSION).
set(tavrik_docs_dir "${CMAKE_CURRENT_BINARY_DIR}/docs")
configure_file("${PROJECT_SOURCE_DIR}/docs/tavrik-update.1.in" "${tavrik_docs_dir}/tavrik-update.1"
  @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/packaging/launcher.sh"
  "${CMAKE_CURRENT_BINARY_DIR}/packaging/launcher.sh" @ONLY)

# The administration tools' pages, in section 8.
set(tavrik_admin_pages tavrik-update-run.8 check_tavrik_update.8)
foreach(page IN LISTS tavrik_admin_pages)
  configure_file("${PROJECT_SOURCE_DIR}/docs/${page}.in" "${tavrik_docs_dir}/${page}" @ONLY)
endforeach()

# man-db reads compressed pages, and Debian ships them compressed; -n keeps
# the result independent of the build time.
set(tavrik_man_pages "")
foreach(page tavrik-update.1 ${tavrik_admin_pages})
  add_custom_command(OUTPUT "${tavrik_docs_dir}/${page}.gz"
    COMMAND gzip -9 -n -c "${tavrik_docs_dir}/${page}" > "${tavrik_docs_dir}/${page}.gz"
    DEPENDS "${tavrik_docs_dir}/${page}"
    VERBATIM)
  list(APPEND tavrik_man_pages "${tavrik_docs_dir}/${page}.gz")
endforeach()
set(tavrik_man_page "${tavrik_docs_dir}/tavrik-update.1.gz")

# The Debian changelog is made from CHANGELOG.md, whose newest release must be
# the project's version.
set(tavrik_changelog "${tavrik_docs_dir}/changelog.gz")
add_custom_command(OUTPUT "${tavrik_changelog}"
  COMMAND ${CMAKE_COMMAND} "-DINPUT=${PROJECT_SOURCE_DIR}/CHANGELOG.md"
    "-DOUTPUT=${tavrik_docs_dir}/changelog" "-DPACKAGE=${PROJECT_NAME}"
    "-DVERSION=${PROJECT_VERSION}" "-DMAINTAINER=${TAVRIK_PACKAGE_MAINTAINER}"
    -P "${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake"
  COMMAND gzip -9 -n -f "${tavrik_docs_dir}/changelog"
  DEPENDS "${PROJECT_SOURCE_DIR}/CHANGELOG.md" "${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake"
  VERBATIM)
add_custom_target(tavrik_docs ALL DEPENDS ${tavrik_man_pages} "${tavrik_changelog}")

set(tavrik_read_only OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(tavrik_executable OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Only the shipped program is installed; the test build tavrik-update-e2e never is.
install(TARGETS tavrik-update RUNTIME DESTINATION "${TAVRIK_DATA_DIR}"
  PERMISSIONS ${tavrik_executable})
install(FILES "${tavrik_man_page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1"
  PERMISSIONS ${tavrik_read_only})
foreach(page IN LISTS tavrik_admin_pages)
  install(FILES "${tavrik_docs_dir}/${page}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8"
    PERMISSIONS ${tavrik_read_only})
endforeach()
install(FILES "${tavrik_changelog}" DESTINATION "${CMAKE_INSTALL_DOCDIR}"
  PERMISSIONS ${tavrik_read_only})
install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" DESTINATION "${CMAKE_INSTALL_DOCDIR}"
  PERMISSIONS ${tavrik_read_only})
# The site's settings, which the service and the launcher read: in /etc
# whatever the prefix, as they name it there (a conffile of the package).
install(FILES "${PROJECT_SOURCE_DIR}/packaging/tavrik-update.default" DESTINATION /etc/default
  RENAME tavrik-update PERMISSIONS ${tavrik_read_only})

# Everything below depends on the prefix, which is only known at install time
# (cmake --install --prefix, CPack's staging prefix), so it runs then.
set(tavrik_install_code [[
  set(tavrik_data_dir "@TAVRIK_DATA_DIR@")
  if(NOT IS_ABSOLUTE "${tavrik_data_dir}")
    set(tavrik_data_dir "${CMAKE_INSTALL_PREFIX}/${tavrik_data_dir}")
  endif()
  set(tavrik_unit_dir "@TAVRIK_SYSTEMD_UNIT_DIR@")
  if(NOT IS_ABSOLUTE "${tavrik_unit_dir}")
    set(tavrik_unit_dir "${CMAKE_INSTALL_PREFIX}/${tavrik_unit_dir}")
  endif()
  set(tavrik_status_dir "@TAVRIK_STATUS_DIR@")
  if(NOT IS_ABSOLUTE "${tavrik_status_dir}")
    set(tavrik_status_dir "${CMAKE_INSTALL_PREFIX}/${tavrik_status_dir}")
  endif()
  set(tavrik_bin_dir "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@")
  set(tavrik_lib_dir "${CMAKE_INSTALL_PREFIX}/@TAVRIK_LIB_DIR@")

  # Debian's strip also drops the compiler's notes, which nothing reads.
  set(tavrik_program "$ENV{DESTDIR}${tavrik_data_dir}/tavrik-update")
  if(CMAKE_INSTALL_DO_STRIP AND NOT "@CMAKE_STRIP@" STREQUAL "")
    execute_process(COMMAND "@CMAKE_STRIP@" --remove-section=.comment --remove-section=.note
      "${tavrik_program}" COMMAND_ERROR_IS_FATAL ANY)
  endif()

  # Writes SOURCE to DESTINATION with the installed paths filled in.
  function(tavrik_install_text source destination permissions)
    file(READ "${source}" text)
    string(REPLACE "/usr/bin/tavrik-update" "${tavrik_bin_dir}/tavrik-update" text "${text}")
    string(REPLACE "/usr/lib/tavrik-update/" "${tavrik_lib_dir}/" text "${text}")
    # The status directory's default starts with the data directory's, so it
    # goes first.
    string(REPLACE "/var/lib/tavrik-update-status" "${tavrik_status_dir}" text "${text}")
    string(REPLACE "/var/lib/tavrik-update" "${tavrik_data_dir}" text "${text}")
    string(REPLACE "/var/lib/prometheus/node-exporter" "@TAVRIK_METRICS_DIR@" text "${text}")
    message(STATUS "Installing: $ENV{DESTDIR}${destination}")
    get_filename_component(dir "$ENV{DESTDIR}${destination}" DIRECTORY)
    file(MAKE_DIRECTORY "${dir}")
    file(WRITE "$ENV{DESTDIR}${destination}" "${text}")
    file(CHMOD "$ENV{DESTDIR}${destination}" PERMISSIONS ${permissions})
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${destination}")
    set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
  endfunction()

  tavrik_install_text("@CMAKE_CURRENT_BINARY_DIR@/packaging/launcher.sh"
    "${tavrik_bin_dir}/tavrik-update" "@tavrik_executable@")
  foreach(unit tavrik-update.service tavrik-update.timer tavrik-update-retry.timer
      tavrik-update-failure@.service)
    tavrik_install_text("@PROJECT_SOURCE_DIR@/contrib/${unit}" "${tavrik_unit_dir}/${unit}"
      "@tavrik_read_only@")
  endforeach()
  # What the failure unit starts (an administrator enables it with OnFailure=).
  tavrik_install_text("@PROJECT_SOURCE_DIR@/packaging/tavrik-update-failure.sh"
    "${tavrik_lib_dir}/tavrik-update-failure" "@tavrik_executable@")
  foreach(example tavrik-update.cron tavrik-update-mirror.conf tavrik-update-mirror-relay.service
      tavrik-update-on-installed.conf tavrik-update-reload-scanner.rules
      tavrik-update-installed.path tavrik-update-installed.service)
    tavrik_install_text("@PROJECT_SOURCE_DIR@/contrib/${example}"
      "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_DOCDIR@/examples/${example}" "@tavrik_read_only@")
  endforeach()
]])
string(CONFIGURE "${tavrik_install_code}" tavrik_install_code @ONLY)
install(CODE "${tavrik_install_code}")
