# What the window's manual page says on Windows (nimbrel-programmer.1.in): the page the Windows
# downloads carry as manual\nimbrel-programmer.txt.
set(window_names "NimbrelProgrammer.exe")
set(window_synopsis [=[
.B NimbrelProgrammer.exe
[\fIOPTIONS\fR]]=])
set(window_platform [=[
.PP
.B NimbrelProgrammer.exe
works in a working folder. Unpacked from the zip, that is the unpacked folder, which has
\fIdll\e\fR. Started from the installer's Start-menu entry (or from any folder without
\fIdll\e\fR), it is \fI%LOCALAPPDATA%\eNimbrelProgrammer\fR of whoever starts it, made with its
\fIdll\e\fR on the first start. It loads the adapter library from \fIdll\e\fR there and keeps the
catalogue in \fI.\eData\eGithub\e\fR, downloads in \fI.\eData\eTemp\e\fR, the backups of what
each update erases in \fI.\eData\eBackup\e\fR and its log in
\fI.\eData\eLog\eNimbrelProgrammer.log\fR.
.SH "THE ADAPTER LIBRARY"
The maker's CH341 parallel/SPI driver package brings its library as two files: \fICH341DLL.DLL\fR,
32-bit, and \fICH341DLLA64.DLL\fR, 64-bit. The 64-bit download takes the 64-bit one, the 32-bit
download the 32-bit one, whichever of the two names it has, and the log and PROG's tool tip say
which file it took. Put it into \fIdll\e\fR of the working folder and install the maker's driver
from the same package. While PROG is grey for want of the library, the window looks for it every
second (its tool tip names the folder): PROG turns green once the library is there and the
adapter is plugged in.]=])
set(window_locks [=[The locks are named mutexes of the machine, one an adapter for every user and
session.]=])
set(window_files [=[
.TP
.I dll\eREADME.txt
which of the maker's files goes into that folder
.TP
.I tools\esimulated\-adapter\eCH341DLL.DLL
beside the program: a simulated adapter with a flash kept in a file, for trying the program
without hardware; copied into \fIdll\e\fR, it stands in for the maker's library
.TP
.I serprog.dll
beside the program: the adapter library for a serprog board (a Raspberry Pi Pico, say) on a COM
port, which \fB\-\-library serprog\fR takes; the Start-menu entry "Nimbrel Programmer (serprog)"
(the zip: \fINimbrel Programmer (serprog).cmd\fR) starts the window on it
.TP
.I manual\enimbrel.txt
the command line, \fBnimbrel.exe\fR]=])
set(window_see_also [=[
\fIREADME.txt\fR beside \fBNimbrelProgrammer.exe\fR: the guide to the window, its messages, the
maker's library and driver, the command line in cmd and PowerShell, and uninstalling.]=])
