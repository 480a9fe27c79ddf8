# Run by the windows_packages target: installs the build into a staging folder, zips that, and
# makes the installer of the same files.
#   cmake -DBUILD=<build> -DSTAGE=<folder> -DNAME=<package name> -DOUTPUT=<folder> -DSTRIP=<strip>
#         -DMAKENSIS=<makensis> -DINSTALLER=<installer.nsi> -P packages.cmake
file(REMOVE_RECURSE ${STAGE})
set(folder ${STAGE}/${NAME})
foreach(component program portable)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${folder} --component ${component} --strip
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endforeach()
# Every text file with Windows' line ends: Notepad before Windows 10 1809 shows a file of bare
# line feeds as one long line, and cmd reads a batch file by its CR LF lines.
file(GLOB_RECURSE texts ${folder}/*.txt ${folder}/*.cmd)
foreach(text ${texts})
  file(READ ${text} content)
  string(REPLACE "\r\n" "\n" content "${content}")
  string(REPLACE "\n" "\r\n" content "${content}")
  file(WRITE ${text} "${content}")
endforeach()
# The DLLs taken from the toolkit and mingw-w64 keep symbols no loader needs.
file(GLOB_RECURSE libraries ${folder}/*.dll)
foreach(library ${libraries})
  execute_process(COMMAND ${STRIP} --strip-unneeded ${library} COMMAND_ERROR_IS_FATAL ANY)
endforeach()

file(MAKE_DIRECTORY ${OUTPUT})
set(zip ${OUTPUT}/${NAME}.zip)
file(REMOVE ${zip})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip ${NAME}
                WORKING_DIRECTORY ${STAGE} COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "${zip}")

# What the installer puts into its folder, and what its uninstaller takes away again: the files
# one by one and then their folders, deepest first, so that nothing else in them goes.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${folder} ${folder}/*)
list(FILTER files EXCLUDE REGEX "^dll/")
list(SORT files)
set(install "")
set(uninstall "")
set(folders "")
set(current "-")
foreach(file ${files})
  get_filename_component(sub ${file} DIRECTORY)
  string(REPLACE "/" "\\" windows_file "${file}")
  string(REPLACE "/" "\\" windows_sub "${sub}")
  if(NOT sub STREQUAL current)
    string(APPEND install "SetOutPath \"$INSTDIR\\${windows_sub}\"\n")
    set(current "${sub}")
    # The folder and those it lies in (tools\ of tools\simulated-adapter\).
    while(sub)
      string(REPLACE "/" "\\" windows_sub "${sub}")
      list(APPEND folders "${windows_sub}")
      get_filename_component(sub "${sub}" DIRECTORY)
    endwhile()
  endif()
  string(APPEND install "File \"${folder}/${file}\"\n")
  string(APPEND uninstall "Delete \"$INSTDIR\\${windows_file}\"\n")
endforeach()
list(REMOVE_DUPLICATES folders)
list(SORT folders ORDER DESCENDING)
foreach(sub ${folders})
  string(APPEND uninstall "RMDir \"$INSTDIR\\${sub}\"\n")
endforeach()
file(WRITE ${STAGE}/install-files.nsh "${install}")
file(WRITE ${STAGE}/uninstall-files.nsh "${uninstall}")

set(installer ${OUTPUT}/${NAME}-setup.exe)
file(REMOVE ${installer})
execute_process(COMMAND ${MAKENSIS} -V2 -DSTAGE=${STAGE} -DOUTFILE=${installer} ${INSTALLER}
                COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "${installer}")
