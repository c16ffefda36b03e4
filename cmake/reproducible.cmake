# What makes two builds of the same sources give the same bytes wherever and
# whenever they run (the criteria of reproducible-builds.org, which Debian
# follows):
# - the compiler records the source and build directories as "." wherever
#   it records a path (__FILE__ in library macros, debug information);
# - every date the build writes is TAVRIK_SOURCE_DATE_EPOCH: the
#   environment's SOURCE_DATE_EPOCH, else the time of the last commit, else
#   midnight UTC of the newest release in CHANGELOG.md (a tree without git).
# cpack fixes the order and the owners of the package's files, and takes
# their modes from the installation (cmake/install.cmake gives every file
# its mode); directories it makes, and the package's own members, get their
# modes from its umask, which must therefore be 0022, as Debian's tools
# build. gzip -n keeps names and times out of the compressed files.
include(CheckCXXCompilerFlag)

# The build directory is mapped after the source directory so that it wins
# for the files generated inside it when it lies below the sources.
check_cxx_compiler_flag("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=." tavrik_has_file_prefix_map)
if(tavrik_has_file_prefix_map)
  target_compile_options(tavrik_options INTERFACE
    "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=." "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
endif()

# The newest release's date (CHANGELOG.md opens with it;
# cmake/debian_changelog.cmake checks the whole file).
file(STRINGS "${PROJECT_SOURCE_DIR}/CHANGELOG.md" tavrik_releases
  REGEX "^## [^ ]+ \\([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]\\)$")
if(NOT tavrik_releases)
  message(FATAL_ERROR "CHANGELOG.md names no release '## VERSION (YYYY-MM-DD)'")
endif()
list(GET tavrik_releases 0 tavrik_release)
string(REGEX MATCH "\\(([0-9]+)-([0-9]+)-([0-9]+)\\)$" tavrik_release "${tavrik_release}")
set(tavrik_release_date ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3})

if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(TAVRIK_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  find_package(Git QUIET)
  set(tavrik_commit_time "")
  if(GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" log -1 --format=%ct
      OUTPUT_VARIABLE tavrik_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE tavrik_git_status ERROR_QUIET)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" rev-parse --absolute-git-dir
      OUTPUT_VARIABLE tavrik_git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT tavrik_git_status EQUAL 0)
      set(tavrik_commit_time "")
    endif()
    # A new commit or checkout configures again, so that the date follows it.
    if(tavrik_commit_time AND EXISTS "${tavrik_git_dir}/logs/HEAD")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${tavrik_git_dir}/logs/HEAD")
    endif()
  endif()
  if(tavrik_commit_time MATCHES "^[0-9]+$")
    set(TAVRIK_SOURCE_DATE_EPOCH "${tavrik_commit_time}")
  else()
    # Midnight UTC of the release date: its days since 1970-01-01 by the
    # days-from-civil algorithm (proleptic Gregorian calendar).
    list(GET tavrik_release_date 0 y)
    list(GET tavrik_release_date 1 m)
    list(GET tavrik_release_date 2 d)
    math(EXPR y "${y}")
    math(EXPR m "${m}")
    math(EXPR d "${d}")
    if(m LESS_EQUAL 2)
      math(EXPR y "${y} - 1")
      math(EXPR m "${m} + 9")
    else()
      math(EXPR m "${m} - 3")
    endif()
    math(EXPR era "${y} / 400")
    math(EXPR yoe "${y} - ${era} * 400")
    math(EXPR doy "(153 * ${m} + 2) / 5 + ${d} - 1")
    math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
    math(EXPR TAVRIK_SOURCE_DATE_EPOCH "(${era} * 146097 + ${doe} - 719468) * 86400")
  endif()
endif()
if(NOT TAVRIK_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is '${TAVRIK_SOURCE_DATE_EPOCH}', not a number of seconds")
endif()

# The day of that time, for the manual page; string(TIMESTAMP) reads the
# environment's SOURCE_DATE_EPOCH in place of the clock.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${TAVRIK_SOURCE_DATE_EPOCH}")
  string(TIMESTAMP TAVRIK_SOURCE_DATE "%Y-%m-%d" UTC)
  unset(ENV{SOURCE_DATE_EPOCH})
else()
  string(TIMESTAMP TAVRIK_SOURCE_DATE "%Y-%m-%d" UTC)
endif()
