// The working folder's catalogue and transit folders, relative to where the program starts,
// written as the system writes paths: the messages name them.
#pragma once

#if defined(_WIN32)
inline constexpr char LocalRootPath[] = ".\\Data\\Github\\";
inline constexpr char LocaLTempPath[] = ".\\Data\\Temp\\";
#else
inline constexpr char LocalRootPath[] = "./Data/Github/";
inline constexpr char LocaLTempPath[] = "./Data/Temp/";
#endif
