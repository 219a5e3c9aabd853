# Writes the source revision of the tree being built, as "g" and seven lower-case hexadecimal
# digits of its commit, or "g0000000" when the tree has no history or git is not there.
#   cmake -DSOURCE_DIR=... -DGIT=... -DOUT_HEADER=... [-DOUT_TEXT=...] [-DMACRO=NAME]
#         -P source_revision.cmake
# The header defines MACRO (TOOLBOX_SOURCE_REVISION when not given, the name the toolbox uses).
# Runs at every build; the outputs are rewritten only when the revision changed, so an unchanged
# tree relinks nothing.
set(revision "g0000000")
if(GIT)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short=7 HEAD
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0)
        string(TOLOWER "${out}" out)
        # --short gives more digits when seven are ambiguous; the stamp has room for seven.
        string(SUBSTRING "${out}" 0 7 out)
        if(out MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
            set(revision "g${out}")
        endif()
    endif()
endif()

if(NOT MACRO)
    set(MACRO TOOLBOX_SOURCE_REVISION)
endif()
file(CONFIGURE OUTPUT ${OUT_HEADER} CONTENT
"/* Generated at build time from the source tree's commit. */
#define ${MACRO} \"${revision}\"
" @ONLY)
if(OUT_TEXT)
    file(CONFIGURE OUTPUT ${OUT_TEXT} CONTENT "${revision}\n" @ONLY)
endif()
