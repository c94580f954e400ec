# Fails unless the package library LIB defines exactly the eight Tcl entry
# points among its dynamic symbols: everything else must stay hidden.
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only ${LIB}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(found)
foreach(line IN LISTS lines)
  # "<address> <type> <name>"; the loader's own markers carry type A.
  if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) (.+)$" AND NOT CMAKE_MATCH_1 STREQUAL "A")
    list(APPEND found ${CMAKE_MATCH_2})
  endif()
endforeach()
list(SORT found)
set(expected Kavrel3_Init Kavrel3_SafeInit Kavrel_Init Kavrel_SafeInit
             Tclkavrel3_Init Tclkavrel3_SafeInit Tclkavrel_Init Tclkavrel_SafeInit)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ:\n  found:    ${found}\n  expected: ${expected}")
endif()
