/* How an interrupted sleep hands its remaining time back to user space: the kind recorded
 * in the task's restart block when the sleep's caller wants the rest copied out. */
#ifndef OMBRI_RESTART_BLOCK_H
#define OMBRI_RESTART_BLOCK_H

enum timespec_type {
	TT_NONE = 0,
	TT_NATIVE = 1,
	TT_COMPAT = 2,
};

#endif
