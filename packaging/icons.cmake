# Writes the window's own icon, the Base64 PNG in window/icon32.cpp, as the 32 x 32 PNG of the
# desktop's icon theme, so the theme and the window show the same picture from one source.
#   cmake -DSOURCE=<icon32.cpp> -DBASE64=<base64 program> -DOUTPUT=<png> -P icons.cmake
file(READ "${SOURCE}" text)
if(NOT text MATCHES "icon32 =([^;]*);")
  message(FATAL_ERROR "${SOURCE}: no 'icon32 = ...;' definition")
endif()
# The definition is a run of adjacent string literals; their contents joined are the Base64 text.
string(REGEX MATCHALL "\"[^\"]*\"" pieces "${CMAKE_MATCH_1}")
list(JOIN pieces "" encoded)
string(REPLACE "\"" "" encoded "${encoded}")
get_filename_component(folder "${OUTPUT}" DIRECTORY)
file(WRITE "${folder}/icon32.b64" "${encoded}\n")
execute_process(COMMAND "${BASE64}" --decode "${folder}/icon32.b64"
                OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${SOURCE}: the icon's Base64 text does not decode")
endif()
