# What the window's manual page says on Linux (nimbrel-programmer.1.in).
set(window_names "nimbrel-programmer, NimbrelProgrammer")
set(window_synopsis [=[
.B nimbrel-programmer
[\fB\-\-library\fR \fIch341a\fR|\fIch347\fR|\fIsim\fR|\fIserprog\fR|\fIFILE\fR] [\fIOPTIONS\fR]
.br
.B NimbrelProgrammer
[\fIOPTIONS\fR]]=])
set(window_platform [=[
.PP
.B NimbrelProgrammer
works in the folder it is started in: it loads the adapter library from
\fI./dll/CH341DLL.DLL\fR and keeps the catalogue in \fI./Data/Github/\fR, downloads in
\fI./Data/Temp/\fR and its log in \fI./Data/Log/NimbrelProgrammer.log\fR. While PROG is grey for
want of the library, it looks for it there every second.
.PP
.B nimbrel-programmer
is what the desktop entry starts: it prepares the user's working folder,
\fI$XDG_DATA_HOME/NimbrelProgrammer\fR (\fI~/.local/share/NimbrelProgrammer\fR when
\fBXDG_DATA_HOME\fR is not set), points \fIdll/CH341DLL.DLL\fR there at the installed
libusb adapter library unless the user put another one in its place, and starts
\fBNimbrelProgrammer\fR in that folder.
.SH OPTIONS
.TP
\fB\-\-library\fR \fIch341a\fR|\fIch347\fR|\fIsim\fR|\fIserprog\fR|\fIFILE\fR
Points \fIdll/CH341DLL.DLL\fR of the working folder at this library before the window starts,
whatever was there: \fIch341a\fR the CH341A's, \fIch347\fR the CH347's, \fIsim\fR the simulated
adapter, \fIserprog\fR the serprog board's, or a library \fIFILE\fR. The link stays for the next
starts. The options after it go to the window.]=])
set(window_locks [=[The locks are in \fI/run/lock/\fR, a simulated adapter's in its state folder, one an
adapter for every user of the machine (\fBnimbrel\fR(1), FILES).]=])
set(window_files [=[
.TP
.I /usr/lib/<multiarch>/nimbrel/libch341usb.so
the adapter library for a CH341A on USB
.TP
.I /usr/lib/<multiarch>/nimbrel/libch347usb.so
the adapter library for a CH347T or CH347F on USB
.TP
.I /usr/lib/<multiarch>/nimbrel/libserprog.so
the adapter library for a serprog board (a Raspberry Pi Pico, say) on a serial port
.TP
.I /usr/lib/<multiarch>/nimbrel/libch341sim.so
a simulated adapter with a flash kept in a file, for trying the program without hardware
.TP
.I /usr/lib/udev/rules.d/70-ch341a.rules
lets the logged-in user open the adapter without root]=])
set(window_see_also [=[
.BR nimbrel (1),
the README in \fI/usr/share/doc/nimbrel-programmer/\fR and, in its \fIdocs/\fR folder, the guides:
\fIoperator.md\fR (the window, its messages, troubleshooting), \fIcommand-line.md\fR,
\fIhardware.md\fR (the adapters, the clip, udev), \fIwindows.md\fR and \fIdevelopment.md\fR.]=])
