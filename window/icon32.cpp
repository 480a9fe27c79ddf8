#include "icon32.h"

// A VTX board with its antenna, in the window's indicator green.
const char* const icon32 =
    "iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAYAAABzenr0AAAAVklEQVR42mNgGMrAaUnkfxAedcCoA6hm4IIFC/7TA+O03MDAgC4YqyNGHTDqgEHtAFh+"
    "JxWPOoAmDiAUv6MOGHXA8HfAaDkwIA4YrQ1HhgMGvFk+YgEAfqz31d+8px4AAAAASUVORK5CYII=";
