# Which test suites a test source defines, read from its TEST/TEST_F/TEST_P/TYPED_TEST(_P)
# lines and the lines that instantiate a suite (INSTANTIATE_TEST_SUITE_P,
# INSTANTIATE_TYPED_TEST_SUITE_P), which may stand in another file than the tests. A build that
# runs only some suites compiles only the files that define them, and the test
# TestProgram.EverySuiteFoundInItsSource keeps this reading honest: a suite the program has but
# no line of the file that holds its tests shows (say, one made by a macro) fails it.

# zt_suites_in_file(OUT FILE): the suite names FILE defines.
function(zt_suites_in_file out file)
  file(READ ${file} text)
  set(ws "[ \t\r\n]*")
  set(id "[A-Za-z_][A-Za-z0-9_]*")
  string(REGEX MATCHALL "(^|[^A-Za-z0-9_])(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)${ws}\\(${ws}${id}${ws},"
         found "${text}")
  string(REGEX MATCHALL "(^|[^A-Za-z0-9_])(INSTANTIATE_TEST_SUITE_P|INSTANTIATE_TYPED_TEST_SUITE_P)${ws}\\(${ws}${id}${ws},${ws}${id}${ws},"
         instantiated "${text}")
  set(names "")
  foreach(m IN LISTS found instantiated)
    string(REGEX REPLACE ".*[(,]${ws}([A-Za-z0-9_]+)${ws},$" "\\1" name "${m}")
    list(APPEND names ${name})
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# zt_suite_filter(OUT SUFFIX): the gtest filter of every test of a suite whose name ends in
# SUFFIX, as gtest names them: "Suite.Test" and "Prefix/Suite.Test/0" (TEST, TEST_F, TEST_P),
# "Suite/0.Test" and "Prefix/Suite/0.Test" (TYPED_TEST, TYPED_TEST_P; a name generator puts its
# name in place of the 0).
function(zt_suite_filter out suffix)
  set(${out} "*${suffix}.*:*${suffix}/*" PARENT_SCOPE)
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
