/* define VTX ID start */
#if defined ZULU || defined ALPHA
#define VTX_ID 0x11
#elif defined(MIKE)
#define VTX_ID 0xA0
#else
#define VTX_ID 0x00
#endif
/* define VTX ID end */
