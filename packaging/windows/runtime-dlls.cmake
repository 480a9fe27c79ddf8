# Installs every DLL that the given Windows programs and plugins load from the given folders, and
# the DLLs those load in turn. A DLL that none of the folders has is Windows' own. Windows matches
# DLL names whatever their case; these folders lie on a Linux file system, so names are compared
# lower-cased here.
#   set(files <programs and plugins>) set(folders <library folders>) set(objdump <objdump>)
#   include(runtime-dlls.cmake)   (from install(CODE), which sets CMAKE_INSTALL_PREFIX)
# Install scripts start with old policies; if(IN_LIST) needs a newer one, here only.
cmake_policy(PUSH)
cmake_policy(SET CMP0057 NEW)

# The names of the DLLs one file imports, lower-cased.
function(nimbrel_imports file out)
  execute_process(COMMAND ${objdump} -p ${file} OUTPUT_VARIABLE dump COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${dump}")
  set(names "")
  foreach(line ${lines})
    string(REPLACE "DLL Name: " "" name "${line}")
    string(STRIP "${name}" name)
    string(TOLOWER "${name}" name)
    list(APPEND names "${name}")
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# The first folder that has a DLL of a name provides it.
foreach(folder ${folders})
  file(GLOB candidates ${folder}/*.dll ${folder}/*.DLL)
  foreach(candidate ${candidates})
    get_filename_component(name ${candidate} NAME)
    string(TOLOWER "${name}" name)
    if(NOT DEFINED "path_of_${name}")
      set("path_of_${name}" ${candidate})
    endif()
  endforeach()
endforeach()

set(queue ${files})
set(found "")
while(queue)
  list(POP_FRONT queue file)
  nimbrel_imports(${file} names)
  foreach(name ${names})
    if(DEFINED "path_of_${name}" AND NOT "${path_of_${name}}" IN_LIST found)
      list(APPEND found "${path_of_${name}}")
      list(APPEND queue "${path_of_${name}}")
    endif()
  endforeach()
endwhile()
file(INSTALL ${found} DESTINATION "${CMAKE_INSTALL_PREFIX}")
cmake_policy(POP)
