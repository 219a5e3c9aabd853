# Shared build conventions of the tree.

# Warnings are errors in the project's own code.
function(camdev_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror
        $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
endfunction()

# Code that runs on the device: no exceptions, no RTTI.
function(camdev_device_code target)
    camdev_warnings(${target})
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
endfunction()

# Test programs are compiled for a quick build rather than quick code: the code under test
# comes optimised from its own libraries, while a test file's mass of templates takes several
# times longer at -O2 than at -Og and gains nothing from it.
function(camdev_test_code target)
    target_compile_options(${target} PRIVATE -Og)
endfunction()

# camdev_test(NAME SOURCES src... [LIBS lib...] [PROPERTIES ...])
# One GoogleTest program; its cases are discovered when ctest runs (under qemu-arm on armhf). Run as
# root, it runs in a mount namespace whose /dev and /tmp are its own (testsupport/private_dev.sh).
function(camdev_test name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    camdev_warnings(${name})
    camdev_test_code(${name})
    target_link_libraries(${name} PRIVATE ${T_LIBS} private_dev GTest::gmock GTest::gtest_main)
    set(props LABELS ${CAMDEV_TARGET})
    if(T_PROPERTIES)
        list(APPEND props ${T_PROPERTIES})
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
        PROPERTIES ${props})
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt, in name order.
function(camdev_add_subfolders)
    file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
        ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT children)
    foreach(child ${children})
        if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
            add_subdirectory(${child})
        endif()
    endforeach()
endfunction()
