// The working folder's catalogue and transit folders, relative to where the program starts.
#pragma once

inline constexpr char LocalRootPath[] = "./Data/Github/";
inline constexpr char LocaLTempPath[] = "./Data/Temp/";
