# Writes the Debian changelog of the package from CHANGELOG.md.
# Usage: cmake -DINPUT=CHANGELOG.md -DOUTPUT=changelog -DPACKAGE=name
#          -DVERSION=x.y.z -DMAINTAINER="Name <address>" -P debian_changelog.cmake
# A release is a heading "## VERSION (YYYY-MM-DD)"; each item a line "- text",
# continued on lines indented by two blanks; a line that is an HTML comment
# is left out. Every entry is signed by MAINTAINER at midnight UTC of its
# date.
foreach(var INPUT OUTPUT PACKAGE VERSION MAINTAINER)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "debian_changelog.cmake: ${var} is not set")
  endif()
endforeach()

# The date as RFC 5322 wants it in a changelog's signature line, e.g.
# "Fri, 18 Dec 2026 00:00:00 +0000"; the weekday by Sakamoto's method.
function(rfc5322_date iso out)
  if(NOT iso MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    message(FATAL_ERROR "${INPUT}: '${iso}' is not a date YYYY-MM-DD")
  endif()
  math(EXPR year "${CMAKE_MATCH_1}")
  math(EXPR month "${CMAKE_MATCH_2}")
  set(day "${CMAKE_MATCH_3}")
  if(month LESS 1 OR month GREATER 12)
    message(FATAL_ERROR "${INPUT}: '${iso}' has no month ${month}")
  endif()
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  set(weekdays Sun Mon Tue Wed Thu Fri Sat)
  math(EXPR index "${month} - 1")
  list(GET offsets ${index} offset)
  list(GET months ${index} month_name)
  set(y ${year})
  if(month LESS 3)
    math(EXPR y "${year} - 1")
  endif()
  math(EXPR weekday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${day}) % 7")
  list(GET weekdays ${weekday} weekday_name)
  set(${out} "${weekday_name}, ${day} ${month_name} ${year} 00:00:00 +0000" PARENT_SCOPE)
endfunction()

file(STRINGS "${INPUT}" lines)
set(result "")
set(entry_version "")
set(first_version "")
set(in_item FALSE)

# Ends the entry being written with its signature line.
macro(close_entry)
  if(NOT entry_version STREQUAL "")
    string(APPEND result "\n -- ${MAINTAINER}  ${entry_date}\n")
  endif()
endmacro()

foreach(line IN LISTS lines)
  if(line MATCHES "^## ([^ ]+) \\(([^)]*)\\)$")
    close_entry()
    if(NOT result STREQUAL "")
      string(APPEND result "\n")
    endif()
    set(entry_version "${CMAKE_MATCH_1}")
    rfc5322_date("${CMAKE_MATCH_2}" entry_date)
    if(first_version STREQUAL "")
      set(first_version "${entry_version}")
    endif()
    string(APPEND result "${PACKAGE} (${entry_version}) unstable; urgency=medium\n\n")
    set(in_item FALSE)
  elseif(entry_version STREQUAL "")
    # The file's own title and introduction.
  elseif(line MATCHES "^- (.*)$")
    string(APPEND result "  * ${CMAKE_MATCH_1}\n")
    set(in_item TRUE)
  elseif(in_item AND line MATCHES "^  ([^ ].*)$")
    string(APPEND result "    ${CMAKE_MATCH_1}\n")
  elseif(line STREQUAL "")
    set(in_item FALSE)
  elseif(line MATCHES "^<!--.*-->$")
    set(in_item FALSE)
  else()
    message(FATAL_ERROR "${INPUT}: not an item of release ${entry_version}: '${line}'")
  endif()
endforeach()
close_entry()

if(NOT first_version STREQUAL VERSION)
  message(FATAL_ERROR
    "${INPUT}: the newest release is '${first_version}', the project's version ${VERSION}")
endif()
file(WRITE "${OUTPUT}" "${result}")
