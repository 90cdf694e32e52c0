# Writes OUTPUT, the header that tells the print program the GNU build ID of
# each module built with it (PRINT, UNICODE and WINDOW, read with READELF).
# The file changes only when an ID does.
set(content "// Made by ModuleBuildIDs.cmake: the build IDs of the modules built with the program.\n#pragma once\n\n")
foreach(module print unicode window)
    string(TOUPPER "${module}" variable)
    execute_process(COMMAND "${READELF}" --notes "${${variable}}" OUTPUT_VARIABLE notes RESULT_VARIABLE failed)
    if(failed OR NOT notes MATCHES "Build ID: ([0-9a-f]+)")
        message(FATAL_ERROR "no build ID in ${${variable}}")
    endif()
    string(APPEND content "inline constexpr const char* ${module}ModuleBuildID = \"${CMAKE_MATCH_1}\";\n")
endforeach()
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${content}")
