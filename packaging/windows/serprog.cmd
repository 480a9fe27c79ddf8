@echo off
rem Starts Nimbrel Programmer on a serprog board on a serial port (a Raspberry Pi Pico with a
rem serprog firmware, say) instead of the adapter library in dll\. It works in this folder, as the
rem program does when started here. A board the search does not find: add --port COM5.
start "" "%~dp0NimbrelProgrammer.exe" --library serprog %*
