/* Where the kernel's own code lies, for the checks that refuse to move it to or from user
 * space: the image's text, and its alias in the linear map (the image's memory is mapped
 * there too, so the same bytes have a second address). */
#ifndef ASM_ARM64_SECTIONS_H
#define ASM_ARM64_SECTIONS_H

#include <asm/boot.h>
#include <asm/memory.h>

__BEGIN_DECLS
extern char _stext[];
__END_DECLS

struct kernel_text_bounds {
	unsigned long start, end;
	unsigned long lm_start; /* 0 when the text has no linear-map alias */
};

static inline struct kernel_text_bounds arch_kernel_text(void)
{
	unsigned long start = (unsigned long)_stext, end = (unsigned long)_etext;
	return {start, end, (unsigned long)__va(__pa_symbol(start))};
}

#endif
