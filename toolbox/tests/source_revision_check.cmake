# Checks the revision written for the build stamp: the tree's own commit, and "g0000000" for a
# folder without history.
#   cmake -DSOURCE_DIR=... -DGIT=... -DSCRIPT=... -DWORK=... -P source_revision_check.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/no-history)

function(revision_of dir git out)
    execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${dir} -DGIT=${git}
            -DOUT_HEADER=${WORK}/rev.h -DOUT_TEXT=${WORK}/rev.txt -P ${SCRIPT}
        RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "the revision script failed on ${dir}")
    endif()
    file(READ ${WORK}/rev.txt text)
    string(STRIP "${text}" text)
    file(READ ${WORK}/rev.h header)
    if(NOT header MATCHES "#define TOOLBOX_SOURCE_REVISION \"${text}\"")
        message(FATAL_ERROR "header and text disagree: ${header} / ${text}")
    endif()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# A folder outside any repository (the work folder is under the build tree, which may lie inside
# the source tree, so use a fresh folder in the system's temporary space).
string(RANDOM LENGTH 12 tag)
set(outside /tmp/toolbox-revision-${tag})
file(MAKE_DIRECTORY ${outside})
revision_of(${outside} "${GIT}" got)
file(REMOVE_RECURSE ${outside})
if(NOT got STREQUAL "g0000000")
    message(FATAL_ERROR "a tree without history gave ${got}, expected g0000000")
endif()

revision_of(${SOURCE_DIR} "" got)
if(NOT got STREQUAL "g0000000")
    message(FATAL_ERROR "without git the revision is ${got}, expected g0000000")
endif()

set(expected "g0000000")
if(GIT)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse HEAD
        RESULT_VARIABLE rc OUTPUT_VARIABLE full ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0)
        string(SUBSTRING "${full}" 0 7 short)
        set(expected "g${short}")
    endif()
endif()
revision_of(${SOURCE_DIR} "${GIT}" got)
if(NOT got STREQUAL expected)
    message(FATAL_ERROR "the source tree gave ${got}, expected ${expected}")
endif()
message(STATUS "source revision ${got}")
