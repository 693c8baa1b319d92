# Writes the build facts of vorl (source revision, build date, compiler options) into OUT,
# rewriting it only when the text changes so that unchanged builds stay incremental.
execute_process(COMMAND git -C "${SRC}" rev-parse HEAD
                OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT rev MATCHES "^[0-9a-f]+$")
    string(REPEAT "0" 40 rev)
endif()
string(TIMESTAMP date "%Y-%m-%d %H:%M:%S")
string(REPLACE "\\" "\\\\" cmdline "${CMDLINE}")
string(REPLACE "\"" "\\\"" cmdline "${cmdline}")
set(text "// Generated at build time.\n#define VORL_BUILD_COMMIT \"${rev}\"\n#define VORL_BUILD_COMMAND \"${cmdline}\"\n")
set(date_text "#define VORL_BUILD_DATE \"${date}\"\n")
# The date changes every build; keep it in its own header so the revision header stays stable.
if(EXISTS "${OUT}")
    file(READ "${OUT}" old)
else()
    set(old "")
endif()
if(NOT old STREQUAL text)
    file(WRITE "${OUT}" "${text}")
    file(WRITE "${DATE_OUT}" "${date_text}")
elseif(NOT EXISTS "${DATE_OUT}")
    file(WRITE "${DATE_OUT}" "${date_text}")
endif()
