# Fails unless both flags are defined data objects in the program's dynamic symbol table.
execute_process(COMMAND ${READELF} --wide --dyn-syms ${PROGRAM}
    OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} failed on ${PROGRAM}")
endif()
foreach(flag g_bStopCheck g_bForceReboot)
    # Value Size Type Bind Vis Ndx Name: a 4-byte GLOBAL OBJECT in a real section (not UND).
    if(NOT syms MATCHES "[0-9a-f]+ +4 OBJECT +GLOBAL +DEFAULT +[0-9]+ ${flag}\n")
        message(FATAL_ERROR "${flag} is not a defined 4-byte object in the dynamic symbols of "
                            "${PROGRAM}:\n${syms}")
    endif()
    message(STATUS "${flag}: exported")
endforeach()
