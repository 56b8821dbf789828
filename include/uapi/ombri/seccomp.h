/* System-call filtering: the operations of the seccomp call, the filter actions, and the
 * records shared with filter programs and supervisors. */
#ifndef UAPI_OMBRI_SECCOMP_H
#define UAPI_OMBRI_SECCOMP_H

#include <uapi/ombri/types.h>

#define SECCOMP_MODE_DISABLED 0
#define SECCOMP_MODE_STRICT 1
#define SECCOMP_MODE_FILTER 2

#define SECCOMP_SET_MODE_STRICT 0
#define SECCOMP_SET_MODE_FILTER 1
#define SECCOMP_GET_ACTION_AVAIL 2
#define SECCOMP_GET_NOTIF_SIZES 3

#define SECCOMP_FILTER_FLAG_TSYNC (1UL << 0)
#define SECCOMP_FILTER_FLAG_LOG (1UL << 1)
#define SECCOMP_FILTER_FLAG_SPEC_ALLOW (1UL << 2)
#define SECCOMP_FILTER_FLAG_NEW_LISTENER (1UL << 3)

/* A filter's answer: the action in the top 16 bits, its data in the low 16. */
#define SECCOMP_RET_KILL_PROCESS 0x80000000U
#define SECCOMP_RET_KILL_THREAD 0x00000000U
#define SECCOMP_RET_TRAP 0x00030000U
#define SECCOMP_RET_ERRNO 0x00050000U
#define SECCOMP_RET_USER_NOTIF 0x7fc00000U
#define SECCOMP_RET_TRACE 0x7ff00000U
#define SECCOMP_RET_LOG 0x7ffc0000U
#define SECCOMP_RET_ALLOW 0x7fff0000U

#define SECCOMP_ACTION_BITS 0xffff0000U
#define SECCOMP_DATA_BITS 0x0000ffffU

/* What a filter program reads: the call as it was made. */
struct seccomp_data {
	int nr;
	__u32 arch;
	__u64 instruction_pointer;
	__u64 args[6];
};

struct seccomp_notif_sizes {
	__u16 seccomp_notif;
	__u16 seccomp_notif_resp;
	__u16 seccomp_data;
};

/* A filtered call as the supervisor receives it. */
struct seccomp_notif {
	__u64 id;
	__u32 pid;
	__u32 flags;
	struct seccomp_data data;
};

/* The supervisor's answer: error (negative) wins over val when non-zero. */
struct seccomp_notif_resp {
	__u64 id;
	__s64 val;
	__s32 error;
	__u32 flags;
};

#define SECCOMP_IOCTL_NOTIF_RECV 0xc0502100U
#define SECCOMP_IOCTL_NOTIF_SEND 0xc0182101U
#define SECCOMP_IOCTL_NOTIF_ID_VALID 0x40082102U
/* The same request with the read direction bits, as early supervisors were built. */
#define SECCOMP_IOCTL_NOTIF_ID_VALID_READ 0x80082102U

#ifdef __cplusplus
static_assert(sizeof(struct seccomp_data) == 64, "seccomp_data layout");
static_assert(__builtin_offsetof(struct seccomp_data, arch) == 4, "seccomp_data layout");
static_assert(__builtin_offsetof(struct seccomp_data, instruction_pointer) == 8, "seccomp_data layout");
static_assert(__builtin_offsetof(struct seccomp_data, args) == 16, "seccomp_data layout");
static_assert(sizeof(struct seccomp_notif) == 80, "seccomp_notif layout");
static_assert(__builtin_offsetof(struct seccomp_notif, pid) == 8, "seccomp_notif layout");
static_assert(__builtin_offsetof(struct seccomp_notif, data) == 16, "seccomp_notif layout");
static_assert(sizeof(struct seccomp_notif_resp) == 24, "seccomp_notif_resp layout");
static_assert(__builtin_offsetof(struct seccomp_notif_resp, error) == 16, "seccomp_notif_resp layout");
static_assert(sizeof(struct seccomp_notif_sizes) == 6, "seccomp_notif_sizes layout");
#endif

#endif
