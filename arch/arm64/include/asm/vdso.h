/* The vDSO as the rest of the kernel sees it: the embedded images and the addresses of
 * their functions in a process. The offsets come from the images' own symbols, written at
 * build time into asm/vdso_offsets.h, so they follow the images when the code changes. */
#ifndef ASM_VDSO_H
#define ASM_VDSO_H

#include <asm/vdso_offsets.h>

/* A function of the 64-bit image mapped at base (mm->context.vdso), by its exported name:
 * VDSO_SYMBOL(mm->context.vdso, __kernel_rt_sigreturn). */
#define VDSO_SYMBOL(base, name) ((void *)((unsigned long)(base) + vdso_offset_##name))
/* The same for the 32-bit image; a Thumb function's address still needs bit 0 set. */
#define VDSO32_SYMBOL(base, name) ((void *)((unsigned long)(base) + vdso32_offset_##name))

/* The 32-bit vectors page: fixed in every 32-bit process, its fixed-address routines
 * (__kuser_helper_start..end) in its last bytes. */
#define AARCH32_VECTORS_BASE 0xffff0000UL

#ifndef __ASSEMBLY__
struct ombri_binprm;

#ifdef __cplusplus
extern "C" {
#endif
/* The images, page-aligned, each padded to whole pages (arch/arm64/kernel/vdso_images.S). */
extern char vdso_start[], vdso_end[];
extern char vdso32_start[], vdso32_end[];
extern char __kuser_helper_start[], __kuser_helper_end[];

/* Exec's last mapping steps: the 64-bit vDSO, or for a 32-bit program the vectors page and
 * the 32-bit vDSO; each records the code's address in mm->context.vdso. 0, -EINTR when the
 * wait for the memory-map lock is interrupted, or the failing mapping's error. */
int arch_setup_additional_pages(struct ombri_binprm *bprm, int uses_interp);
int aarch32_setup_additional_pages(struct ombri_binprm *bprm, int uses_interp);
#ifdef __cplusplus
}
#endif
#endif

#endif
