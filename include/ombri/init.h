/* Boot-time sections and the boot-option table. */
#ifndef OMBRI_INIT_H
#define OMBRI_INIT_H

#include <ombri/types.h>

/* Code and data only boot needs; freed before the first user program runs. */
#define __init __section(".init.text") __cold
#define __initdata __section(".init.data")
#define __initconst __section(".init.rodata")

#define COMMAND_LINE_SIZE 4096

#ifndef __ASSEMBLY__
/* One record of the boot-option table, made by __setup and early_param. */
struct obs_kernel_param {
	const char *str;
	int (*setup_func)(char *);
	int early;
};
static_assert(sizeof(struct obs_kernel_param) == 24, "boot-option records are 24 bytes");

#define __setup_param(str, unique_id, fn, early) \
	static const char __setup_str_##unique_id[] __initconst __aligned(1) = str; \
	static struct obs_kernel_param __setup_##unique_id __used __section(".init.setup") \
		__aligned(8) = { __setup_str_##unique_id, fn, early }

#define __setup(str, fn) __setup_param(str, fn, fn, 0)
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

__BEGIN_DECLS
extern char boot_command_line[COMMAND_LINE_SIZE];
/* The initial RAM disk in the linear map; 0 when there is none. */
extern unsigned long initrd_start, initrd_end;
__END_DECLS
#endif

#endif
