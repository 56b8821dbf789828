/* Boot-time sections, the boot-option table and the initcall tables. */
#ifndef OMBRI_INIT_H
#define OMBRI_INIT_H

#include <ombri/types.h>

/* Code and data only boot needs; freed before the first user program runs. */
#define __init __section(".init.text") __cold
#define __initdata __section(".init.data")
/* Written during start-up only: the image maps it read-only with the constant data once
 * start-up ends. */
#define __ro_after_init __section(".data..ro_after_init")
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

/* The records are walked as one array: the host build's AddressSanitizer must not put
 * redzones between them, as it does for globals in sections it cannot name. */
#define __setup_param(str, unique_id, fn, early) \
	static const char __setup_str_##unique_id[] __initconst __aligned(1) = str; \
	static struct obs_kernel_param __setup_##unique_id __used __section(".init.setup") \
		__aligned(8) __attribute__((__no_sanitize__("address"))) = { __setup_str_##unique_id, fn, early }

#define __setup(str, fn) __setup_param(str, fn, fn, 0)
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

/* Start-up functions, run once at boot in level order: 0 or a negative error. Each level's
 * table is one section; within a level the plain entries come before the "sync" ones, and
 * "rootfs" entries sit between the fs sync entries and the device level. */
typedef int (*initcall_t)(void);
static_assert(sizeof(initcall_t) == 8, "initcall tables hold plain function pointers");

#define __define_initcall(fn, id) \
	static initcall_t __initcall_##fn##id __used __section(".initcall" #id ".init") __aligned(8) = fn

#define early_initcall(fn) __define_initcall(fn, early)
#define pure_initcall(fn) __define_initcall(fn, 0)
#define core_initcall(fn) __define_initcall(fn, 1)
#define core_initcall_sync(fn) __define_initcall(fn, 1s)
#define postcore_initcall(fn) __define_initcall(fn, 2)
#define postcore_initcall_sync(fn) __define_initcall(fn, 2s)
#define arch_initcall(fn) __define_initcall(fn, 3)
#define arch_initcall_sync(fn) __define_initcall(fn, 3s)
#define subsys_initcall(fn) __define_initcall(fn, 4)
#define subsys_initcall_sync(fn) __define_initcall(fn, 4s)
#define fs_initcall(fn) __define_initcall(fn, 5)
#define fs_initcall_sync(fn) __define_initcall(fn, 5s)
#define rootfs_initcall(fn) __define_initcall(fn, rootfs)
#define device_initcall(fn) __define_initcall(fn, 6)
#define device_initcall_sync(fn) __define_initcall(fn, 6s)
#define late_initcall(fn) __define_initcall(fn, 7)
#define late_initcall_sync(fn) __define_initcall(fn, 7s)
#define __initcall(fn) device_initcall(fn)
/* Consoles that must work before the initcall levels run; console_init runs them. */
#define console_initcall(fn) __define_initcall(fn, con)

/* The eight numbered levels; the early table runs before them, from the init thread. */
#define INITCALL_LEVELS 8

__BEGIN_DECLS
extern char boot_command_line[COMMAND_LINE_SIZE];
extern bool initcall_debug;
/* Start of each level's table, then the end of the last; the early table's bounds. */
extern initcall_t *initcall_level_bounds[INITCALL_LEVELS + 1];
extern initcall_t *initcall_early_start, *initcall_early_end;
extern initcall_t *console_initcall_start, *console_initcall_end;
extern const char *const initcall_level_labels[INITCALL_LEVELS];
/* Runs one initcall; its result, or -EPERM when "initcall_blacklist=" names it. */
int do_one_initcall(initcall_t fn);
void initcall_run_early(void);
/* The terminal line discipline, then the console initcalls, early in start-up. */
void console_init(void);
void initcall_run_level(int level);
void initcall_debug_attach(void);
/* The driver model's sysfs skeleton, made before the initcalls. */
void driver_init(void);
int firmware_init(void);
int hypervisor_init(void);
/* The initial RAM disk in the linear map; 0 when there is none. */
extern unsigned long initrd_start, initrd_end;
__END_DECLS
#endif

#endif
