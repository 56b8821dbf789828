/* Execution personalities: the low byte names the ABI, the bits above modify behaviour. */
#ifndef UAPI_OMBRI_PERSONALITY_H
#define UAPI_OMBRI_PERSONALITY_H

#define UNAME26 0x0020000
#define ADDR_NO_RANDOMIZE 0x0040000
#define MMAP_PAGE_ZERO 0x0100000
#define ADDR_COMPAT_LAYOUT 0x0200000
#define READ_IMPLIES_EXEC 0x0400000
/* The bits a set-id exec drops, so a caller cannot weaken the new image's layout. */
#define PER_CLEAR_ON_SETID (READ_IMPLIES_EXEC | ADDR_NO_RANDOMIZE | ADDR_COMPAT_LAYOUT | MMAP_PAGE_ZERO)
/* select and friends leave the caller's timeout as it was. */
#define STICKY_TIMEOUTS 0x4000000
#define PER_OMBRI 0x0000
#define PER_OMBRI32 0x0008
#define PER_MASK 0x00ff

#endif
