# Which test suites a test source defines, read from its TEST/TEST_F/TEST_P/TYPED_TEST(_P)
# lines. A build that runs only some suites compiles only the files that define them, and
# the test TestProgram.EverySuiteFoundInItsSource keeps this reading honest: a suite the
# program has but no source line shows (say, one made by a macro) fails it.

# zt_suites_in_file(OUT FILE): the suite names FILE defines.
function(zt_suites_in_file out file)
  file(READ ${file} text)
  set(ws "[ \t\r\n]*")
  string(REGEX MATCHALL "(^|[^A-Za-z0-9_])(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)${ws}\\(${ws}[A-Za-z_][A-Za-z0-9_]*${ws},"
         found "${text}")
  set(names "")
  foreach(m IN LISTS found)
    string(REGEX REPLACE ".*\\(${ws}([A-Za-z0-9_]+)${ws},$" "\\1" name "${m}")
    list(APPEND names ${name})
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# zt_sources_defining(OUT SUFFIX FILES...): the files that define a suite whose name ends in
# SUFFIX. Each of them is watched, so a suite added to a file already there is seen.
function(zt_sources_defining out suffix)
  set(kept "")
  foreach(file IN LISTS ARGN)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    zt_suites_in_file(names ${file})
    list(FILTER names INCLUDE REGEX "${suffix}$")
    if(names)
      list(APPEND kept ${file})
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()
