/* Execution personalities: the low byte names the ABI, the bits above modify behaviour. */
#ifndef UAPI_OMBRI_PERSONALITY_H
#define UAPI_OMBRI_PERSONALITY_H

#define UNAME26 0x0020000
/* select and friends leave the caller's timeout as it was. */
#define STICKY_TIMEOUTS 0x4000000
#define PER_OMBRI 0x0000
#define PER_OMBRI32 0x0008
#define PER_MASK 0x00ff

#endif
