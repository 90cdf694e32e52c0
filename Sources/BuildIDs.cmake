# Writes OUTPUT, a header that tells a program the GNU build ID of files
# built with it, read with READELF. The arguments after "--" come in pairs:
# the name of a constant to define, and the file whose build ID it holds.
# The file changes only when an ID does.
set(content "// Made by BuildIDs.cmake: the build IDs of files built with the program.\n#pragma once\n\n")
set(pairs "")
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(index RANGE ${last})
    if(DEFINED after)
        list(APPEND pairs "${CMAKE_ARGV${index}}")
    elseif("${CMAKE_ARGV${index}}" STREQUAL "--")
        set(after TRUE)
    endif()
endforeach()
while(pairs)
    list(POP_FRONT pairs constant file)
    execute_process(COMMAND "${READELF}" --notes "${file}" OUTPUT_VARIABLE notes RESULT_VARIABLE failed)
    if(failed OR NOT notes MATCHES "Build ID: ([0-9a-f]+)")
        message(FATAL_ERROR "no build ID in ${file}")
    endif()
    string(APPEND content "inline constexpr const char* ${constant} = \"${CMAKE_MATCH_1}\";\n")
endwhile()
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${content}")
