#ifndef COMMON_H
#define COMMON_H

/* define VTX ID start */
#if defined ALPHA_RACE
#define VTX_ID 0x21
#elif defined BETA_LITE
#define VTX_ID 0x50
#elif defined GAMMA_PRO
#define VTX_ID 0x2A
#else
#define VTX_ID 0x00
#endif
/* define VTX ID end */

#endif
