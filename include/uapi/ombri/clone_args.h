/* The clone3 argument record, version 0: 64 bytes of u64 fields. */
#ifndef UAPI_OMBRI_CLONE_ARGS_H
#define UAPI_OMBRI_CLONE_ARGS_H

#include <uapi/ombri/types.h>

struct clone_args {
	__aligned_u64 flags;
	__aligned_u64 pidfd;
	__aligned_u64 child_tid;
	__aligned_u64 parent_tid;
	__aligned_u64 exit_signal;
	__aligned_u64 stack;
	__aligned_u64 stack_size;
	__aligned_u64 tls;
};

#define CLONE_ARGS_SIZE_VER0 64

#endif
