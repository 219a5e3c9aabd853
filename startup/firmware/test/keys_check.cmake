# Runs the configure step's key check in script mode:
#   cmake [-DFW_KEY_...=...] -DOUT=DIR -DTEMPLATE=fw_keys.cpp.in -P keys_check.cmake
# Unset keys take their defaults; the generated header key line is printed for the test to match.
include(${CMAKE_CURRENT_LIST_DIR}/../FwKeys.cmake)
foreach(setting ${FW_KEY_SETTINGS})
    if(NOT DEFINED ${setting})
        set(${setting} "${${setting}_DEFAULT}")
    endif()
endforeach()
fw_generate_keys(${OUT}/fw_keys.cpp ${TEMPLATE})
file(STRINGS ${OUT}/fw_keys.cpp line REGEX "g_fwHeaderKey")
message(STATUS "${line}")
