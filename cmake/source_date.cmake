# The date of the source, so that the man page and the packages carry the same
# date however often, wherever and whenever they are built:
#  1. SOURCE_DATE_EPOCH from the environment, when whoever builds has set it
#     (the reproducible-builds convention; dpkg-buildpackage sets it, and the
#     package build passes the outer build's date down this way);
#  2. else the time of the last commit of this project's own git repository,
#     never that of a repository the source merely sits inside (an unpacked
#     tarball or an exported copy under someone else's checkout);
#  3. else the date of this version's entry in CHANGELOG.md, its first heading
#     "## X.Y.Z - YYYY-MM-DD" that names project()'s version, at midnight UTC
#     (a build from the source release, which is no git checkout);
#  4. else the time of the build.
# The man page documents a release: it is dated by the version's entry in
# CHANGELOG.md wherever there is one, in a checkout or not, whatever the
# environment says (makepkg sets SOURCE_DATE_EPOCH to the time of the build),
# and by SOURCE_DATE_EPOCH only where there is none.
#   SOURCE_DATE_EPOCH     seconds since 1970, UTC
#   USBREPORT_DATE        2026-12-15
#   USBREPORT_RFC2822     Tue, 15 Dec 2026 18:51:42 +0000
set(SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(NOT SOURCE_DATE_EPOCH STREQUAL "" AND NOT SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is '${SOURCE_DATE_EPOCH}', not a number of seconds")
endif()

set(_own_checkout FALSE)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE _git_top OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE _git_result)
  if(_git_result EQUAL 0)
    file(REAL_PATH "${_git_top}" _git_top)
    file(REAL_PATH "${PROJECT_SOURCE_DIR}" _source_top)
    if(_git_top STREQUAL _source_top)
      set(_own_checkout TRUE)
    endif()
  endif()
endif()

if(SOURCE_DATE_EPOCH STREQUAL "" AND _own_checkout)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE _git_result)
  if(NOT _git_result EQUAL 0 OR NOT SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    set(SOURCE_DATE_EPOCH "")
  endif()
endif()

set(_release_epoch "")
if(EXISTS ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
  string(REPLACE "." "\\." _version_pattern "${PROJECT_VERSION}")
  file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md _release_heading
       REGEX "^## ${_version_pattern} - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$" LIMIT_COUNT 1)
  if(_release_heading MATCHES "([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    # Days since 1970-01-01 of a date in the proleptic Gregorian calendar, as
    # civil_from_days' inverse: the year is counted from March, so that the
    # leap day falls at its end. ("1" prefixed and taken away again, so that a
    # leading zero is not read as octal.)
    math(EXPR _year "1${CMAKE_MATCH_1} - 10000")
    math(EXPR _month "1${CMAKE_MATCH_2} - 100")
    math(EXPR _day "1${CMAKE_MATCH_3} - 100")
    if(_month LESS_EQUAL 2)
      math(EXPR _year "${_year} - 1")
      math(EXPR _month "${_month} + 9")
    else()
      math(EXPR _month "${_month} - 3")
    endif()
    math(EXPR _era "${_year} / 400")
    math(EXPR _year_of_era "${_year} - ${_era} * 400")
    math(EXPR _day_of_year "(153 * ${_month} + 2) / 5 + ${_day} - 1")
    math(EXPR _day_of_era "${_year_of_era} * 365 + ${_year_of_era} / 4 - ${_year_of_era} / 100 + ${_day_of_year}")
    math(EXPR _release_epoch "(${_era} * 146097 + ${_day_of_era} - 719468) * 86400")
  endif()
endif()
if(SOURCE_DATE_EPOCH STREQUAL "")
  set(SOURCE_DATE_EPOCH "${_release_epoch}")
endif()

if(SOURCE_DATE_EPOCH STREQUAL "")
  string(TIMESTAMP SOURCE_DATE_EPOCH "%s" UTC)
endif()

# string(TIMESTAMP) formats SOURCE_DATE_EPOCH from the environment when it is set.
set(_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} "${SOURCE_DATE_EPOCH}")
string(TIMESTAMP USBREPORT_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)
if(NOT _release_epoch STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${_release_epoch}")
endif()
string(TIMESTAMP USBREPORT_DATE "%Y-%m-%d" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${_saved_epoch}")
