/* The user address-space layout: task sizes, the stack top, the bottom-up mapping base and
 * the randomisation ranges, for 64-bit tasks and for 32-bit ones. Shared by the host port,
 * which plays the same layout. */
#ifndef ASM_ARM64_TASK_LAYOUT_H
#define ASM_ARM64_TASK_LAYOUT_H

/* The user address limit of 64-bit tasks (39 bits) and of 32-bit tasks. */
#define TASK_SIZE_64 (1UL << 39)
#define TASK_SIZE_32 0xfffff000UL

#define STACK_TOP_64 0x8000000000UL
#define STACK_TOP_32 0xffff0000UL
#define STACK_TOP (is_compat_task() ? STACK_TOP_32 : STACK_TOP_64)
#define STACK_TOP_MAX STACK_TOP_64

/* The bottom-up search starts a quarter of the way up. */
#define TASK_UNMAPPED_BASE_64 0x2000000000UL
#define TASK_UNMAPPED_BASE_32 0x40000000UL
#define TASK_UNMAPPED_BASE (is_compat_task() ? TASK_UNMAPPED_BASE_32 : TASK_UNMAPPED_BASE_64)

/* Stack randomisation in pages: up to 1 GiB, or 8 MiB for 32-bit tasks. */
#define STACK_RND_MASK_64 0x3ffffUL
#define STACK_RND_MASK_32 0x7ffUL
#define STACK_RND_MASK (is_compat_task() ? STACK_RND_MASK_32 : STACK_RND_MASK_64)

/* The heap's random start lies within this much above its base. */
#define BRK_RND_RANGE_64 (1UL << 30)
#define BRK_RND_RANGE_32 (32UL << 20)

/* Bounds of the mmap randomisation bits each kind of task may be set to. */
#define MMAP_RND_BITS_MIN 18
#define MMAP_RND_BITS_MAX 24
#define MMAP_RND_COMPAT_BITS_MIN 11
#define MMAP_RND_COMPAT_BITS_MAX 16

#endif
