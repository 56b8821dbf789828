/* Where the kernel's own code lies on the host port: the test program's executable segment,
 * which holds the kernel's text with the tests'. It has no second, linear-map address. */
#ifndef ASM_HOST_SECTIONS_H
#define ASM_HOST_SECTIONS_H

#include <ombri/types.h>

struct kernel_text_bounds {
	unsigned long start, end;
	unsigned long lm_start; /* 0 when the text has no linear-map alias */
};

__BEGIN_DECLS
struct kernel_text_bounds arch_kernel_text(void);
__END_DECLS

#endif
