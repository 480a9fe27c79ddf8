# The note on which of the maker's library files goes into dll\, for this target's bitness: the
# zip's dll\README.txt and the one the programs put into the per-user folder they make.
#   nimbrel_dll_readme(<variable>)   sets <variable> to the note's text
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/dll-README.txt.in)
function(nimbrel_dll_readme out)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(bits 64)
    set(maker_file CH341DLLA64.DLL)
  else()
    set(bits 32)
    set(maker_file CH341DLL.DLL)
  endif()
  file(READ ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/dll-README.txt.in text)
  string(CONFIGURE "${text}" text @ONLY)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
