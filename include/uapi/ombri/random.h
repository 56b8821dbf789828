/* The random device's ioctls and getrandom's flags, as user space sees them. */
#ifndef UAPI_OMBRI_RANDOM_H
#define UAPI_OMBRI_RANDOM_H

#include <uapi/ombri/types.h>

/* Request numbers of type 'R': direction in bits 30-31, argument size in bits 16-29. */
#define RNDGETENTCNT 0x80045200U  /* read: int */
#define RNDADDTOENTCNT 0x40045201U /* write: int */
#define RNDGETPOOL 0x80085202U    /* retired: always refused */
#define RNDADDENTROPY 0x40085203U /* write: struct rand_pool_info */
#define RNDZAPENTCNT 0x5204U
#define RNDCLEARPOOL 0x5206U
#define RNDRESEEDCRNG 0x5207U

struct rand_pool_info {
	int entropy_count;
	int buf_size;
	__u32 buf[];
};
static_assert(sizeof(struct rand_pool_info) == 8, "two ints before the bytes");

#define GRND_NONBLOCK 0x0001
#define GRND_RANDOM 0x0002
#define GRND_INSECURE 0x0004

#endif
