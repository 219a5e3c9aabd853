# Stages the toolbox component and checks what lands in the device's program folder.
#   cmake -DBUILD_DIR=... -DSTAGE=... -DBINDIR=usr/bin -P install_check.cmake
file(REMOVE_RECURSE ${STAGE})
foreach(component toolbox libkr)
    execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${STAGE}
            --component ${component}
        RESULT_VARIABLE rc OUTPUT_QUIET)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "installing ${component} failed")
    endif()
endforeach()

set(bin ${STAGE}/${BINDIR})
if(IS_SYMLINK ${bin}/toolbox OR NOT EXISTS ${bin}/toolbox)
    message(FATAL_ERROR "${bin}/toolbox is not the program itself")
endif()
foreach(tool getprop setprop)
    if(NOT IS_SYMLINK ${bin}/${tool})
        message(FATAL_ERROR "${bin}/${tool} is not a symbolic link")
    endif()
    file(READ_SYMLINK ${bin}/${tool} target)
    if(NOT target STREQUAL "toolbox")
        message(FATAL_ERROR "${bin}/${tool} points at '${target}', expected the relative 'toolbox'")
    endif()
endforeach()
if(NOT EXISTS ${STAGE}/usr/lib/libkr.so OR NOT EXISTS ${STAGE}/usr/include/kr/property.h)
    message(FATAL_ERROR "libkr.so or its header is missing from the staged tree")
endif()
file(REMOVE_RECURSE ${STAGE})
