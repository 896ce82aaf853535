# Writes the manual page as plain text with CRLF line breaks, for the
# Windows zip, whose users have no `man` and read it in Notepad.
#
# cmake -DGROFF=<groff> -DPAGE=<vostrel.1> -DOUTPUT=<file> -P manual-text.cmake
#
# ASCII alone (the page spells in Latin letters what it cannot show there),
# so that every Notepad reads it the same whatever encoding it guesses; one
# continuous page without page breaks; no overstriking or terminal escapes
# for bold and underline, which Notepad would show as stray characters.
execute_process(
  COMMAND "${GROFF}" -man -Tascii -P-cbou -rcR=1 "${PAGE}"
  OUTPUT_VARIABLE text
  ERROR_VARIABLE warnings
  RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff could not render ${PAGE} cleanly (${status}):\n${warnings}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
