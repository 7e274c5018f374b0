# The files of the Debian package that are made from the sources, in CMake's script mode:
#   cmake -DACTION=gzip -DIN=FILE -DOUT=FILE.gz -P debian_docs.cmake
#       FILE compressed as Debian wants it, `gzip -9n`: the most compression, and neither name
#       nor time stamp inside, so that the same input always gives the same bytes.
#   cmake -DACTION=changelog -DIN=CHANGELOG.md -DOUT=FILE -DPACKAGE=NAME -DREVISION=N
#         -DMAINTAINER="NAME <ADDRESS>" [-DGZ=FILE.gz] -P debian_docs.cmake
#       The changelog in Debian's format: one entry per `## VERSION (YYYY-MM-DD)` heading of
#       CHANGELOG.md, as version VERSION-N, its `- ` items as `* ` items; with GZ, also
#       compressed as above.
#   cmake -DACTION=copyright -DIN=LICENSE -DOUT=FILE -DPACKAGE=NAME -DCONTACT="..." -P ...
#       The copyright file in Debian's machine-readable format, with LICENSE's holder and text.
cmake_minimum_required(VERSION 3.16)

function(gzip_file in out)
  find_program(GZIP_EXECUTABLE gzip)
  if(NOT GZIP_EXECUTABLE)
    message(FATAL_ERROR "gzip is needed to compress ${in}")
  endif()
  get_filename_component(dir ${out} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  execute_process(COMMAND ${GZIP_EXECUTABLE} -9n -c ${in} OUTPUT_FILE ${out}.tmp RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${in}: ${status}")
  endif()
  file(RENAME ${out}.tmp ${out})
endfunction()

# The lines of a file as a list. A semicolon would split a list element, so it stands in
# them as the placeholder <semicolon>, which put_back() turns back.
function(read_lines path out)
  file(READ ${path} text)
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()
function(put_back text out)
  string(REPLACE "<semicolon>" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Day of the week (Sun to Sat) of a date, by Sakamoto's method.
function(weekday year month day out)
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR index "${month} - 1")
  list(GET offsets ${index} offset)
  if(month LESS 3)
    math(EXPR year "${year} - 1")
  endif()
  math(EXPR n "(${year} + ${year} / 4 - ${year} / 100 + ${year} / 400 + ${offset} + ${day}) % 7")
  set(names Sun Mon Tue Wed Thu Fri Sat)
  list(GET names ${n} name)
  set(${out} ${name} PARENT_SCOPE)
endfunction()

if(ACTION STREQUAL "gzip")
  gzip_file(${IN} ${OUT})

elseif(ACTION STREQUAL "changelog")
  read_lines(${IN} lines)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  set(result "")
  set(heading "")    # the open entry's first line,
  set(entry "")      # its items
  set(trailer "")    # and its closing line
  # The open entry onto the result, without blank lines around its items.
  macro(close_entry)
    string(REGEX REPLACE "^\n+" "" entry "${entry}")
    string(REGEX REPLACE "\n+$" "" entry "${entry}")
    if(entry STREQUAL "")
      message(FATAL_ERROR "${IN}: the entry `${heading}` lists no change")
    endif()
    string(APPEND result "${heading}\n\n${entry}\n\n${trailer}\n")
  endmacro()
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "^## ([0-9][^ ]*) \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)$")
      set(version ${CMAKE_MATCH_1})
      set(year ${CMAKE_MATCH_2})
      math(EXPR month "${CMAKE_MATCH_3}")  # without a leading zero
      math(EXPR day "${CMAKE_MATCH_4}")
      if(trailer)
        close_entry()
        string(APPEND result "\n")
      endif()
      weekday(${year} ${month} ${day} name)
      math(EXPR index "${month} - 1")
      list(GET months ${index} month_name)
      if(day LESS 10)
        set(day "0${day}")
      endif()
      set(heading "${PACKAGE} (${version}-${REVISION}) unstable; urgency=medium")
      set(entry "")
      set(trailer " -- ${MAINTAINER}  ${name}, ${day} ${month_name} ${year} 00:00:00 +0000")
    elseif(line MATCHES "^## ")
      message(FATAL_ERROR "${IN}:${number}: a version heading is `## VERSION (YYYY-MM-DD)`: ${line}")
    elseif(NOT trailer)
      # The file's own introduction, in front of the first version.
    elseif(line MATCHES "^- ")
      string(REGEX REPLACE "^- " "  * " line "${line}")
      string(APPEND entry "${line}\n")
    elseif(line STREQUAL "")
      string(APPEND entry "\n")
    elseif(line MATCHES "^  ")
      string(APPEND entry "  ${line}\n")
    else()
      message(FATAL_ERROR "${IN}:${number}: an entry holds `- ` items and their continuation lines, indented by two spaces: ${line}")
    endif()
  endforeach()
  if(NOT trailer)
    message(FATAL_ERROR "${IN}: no version heading `## VERSION (YYYY-MM-DD)`")
  endif()
  close_entry()
  put_back("${result}" result)
  # Debian's tools want the lines of the changes within 80 characters (the closing lines,
  # with the maintainer's name and address, may be longer).
  string(REPLACE "\n" ";" check "${result}")
  foreach(line IN LISTS check)
    string(LENGTH "${line}" length)
    if(length GREATER 80 AND NOT line MATCHES "^ -- ")
      message(FATAL_ERROR "${IN}: a line of the Debian changelog is longer than 80 characters: ${line}")
    endif()
  endforeach()
  file(WRITE ${OUT} "${result}")
  if(GZ)
    gzip_file(${OUT} ${GZ})
  endif()

elseif(ACTION STREQUAL "copyright")
  # LICENSE: a title, the copyright line, then the licence's text.
  read_lines(${IN} lines)
  set(holder "")
  set(text "")
  foreach(line IN LISTS lines)
    if(NOT holder)
      if(line MATCHES "^Copyright \\(c\\) (.+)$")
        set(holder "${CMAKE_MATCH_1}")
      endif()
    elseif(line STREQUAL "")
      string(APPEND text " .\n")
    else()
      string(APPEND text " ${line}\n")
    endif()
  endforeach()
  if(NOT holder)
    message(FATAL_ERROR "${IN}: no line `Copyright (c) HOLDER`")
  endif()
  string(REGEX REPLACE "^ \\.\n" "" text "${text}")  # the blank line behind the holder
  put_back("${text}" text)
  file(WRITE ${OUT} "\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PACKAGE}
Upstream-Contact: ${CONTACT}

Files: *
Copyright: ${holder}
License: Expat
Comment: The MIT licence, as LICENSE in the source gives it (Expat is its name in
 this format).

License: Expat
${text}")

else()
  message(FATAL_ERROR "debian_docs.cmake: ACTION is gzip, changelog or copyright, not `${ACTION}`")
endif()
