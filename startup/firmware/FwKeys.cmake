# The six DES keys of firmware packages are build settings. Each must be exactly 8 printable ASCII
# characters: the device uses the 8 bytes as they are as a DES key, and packages are made with the
# same values.
set(FW_KEY_SETTINGS FW_HEADER_KEY FW_KEY_UBOOT FW_KEY_KERNEL FW_KEY_ROOTFS FW_KEY_APP FW_KEY_EXTEND)
set(FW_HEADER_KEY_DEFAULT "tw306215")
set(FW_KEY_UBOOT_DEFAULT  "3rPeYwzn")
set(FW_KEY_KERNEL_DEFAULT "b2m63017")
set(FW_KEY_ROOTFS_DEFAULT "QbrtuwsQ")
set(FW_KEY_APP_DEFAULT    "fo471K6e")
set(FW_KEY_EXTEND_DEFAULT "7x516vel")

# fw_key_bytes(SETTING OUT): checks the setting and sets OUT to its bytes as a C initialiser list.
# The key itself is never echoed: it is a secret of the build.
function(fw_key_bytes setting out)
    set(key "${${setting}}")
    string(LENGTH "${key}" length)
    if(NOT length EQUAL 8)
        set(why "the value given is ${length} bytes long")
    elseif(NOT key MATCHES "^[ -~]+$")
        set(why "the value given holds a byte that is not a printable ASCII character")
    endif()
    if(DEFINED why)
        message(FATAL_ERROR "${setting} must be exactly 8 printable ASCII characters, but ${why}. "
            "Set it with -D${setting}=<8 characters>.")
    endif()
    string(HEX "${key}" hex)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${hex}")
    string(REGEX REPLACE ", $" "" bytes "${bytes}")
    set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

# fw_generate_keys(OUTPUT): checks all six settings and writes the key source to OUTPUT.
function(fw_generate_keys output template)
    foreach(setting ${FW_KEY_SETTINGS})
        fw_key_bytes(${setting} ${setting}_BYTES)
    endforeach()
    configure_file(${template} ${output} @ONLY)
endfunction()
