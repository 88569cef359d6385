# Read by CTest after the discovery of a test program's tests, from the
# script vornel_test (CMakeLists.txt) writes for each of its filters.
#
# vornel_label_tests(PROGRAM LABELS TESTS [PATTERN...]): gives the listed
# TESTS the LABELS, and fails the test run, naming the pattern, when one of
# the filter's patterns names none of them: a typo or a renamed test would
# otherwise quietly leave its label's runs.
function(vornel_label_tests program labels tests)
  if(tests)
    set_tests_properties(${tests} PROPERTIES LABELS "${labels}")
  endif()
  foreach(pattern IN LISTS ARGN)
    # GoogleTest's * and ?; every other character stands for itself.
    string(REGEX REPLACE "([].+^$()|{}[])" "\\\\\\1" regex "${pattern}")
    string(REPLACE "*" ".*" regex "${regex}")
    string(REPLACE "?" "." regex "${regex}")
    set(named FALSE)
    foreach(t IN LISTS tests)
      if(t MATCHES "^${regex}$")
        set(named TRUE)
      endif()
    endforeach()
    if(NOT named)
      list(JOIN labels ", " shown)
      message(FATAL_ERROR "${program}: the filter for the labels ${shown} names no test "
        "(or only tests that an earlier filter took): ${pattern}")
    endif()
  endforeach()
endfunction()
