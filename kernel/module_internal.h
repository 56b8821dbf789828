/* Steps of loading a module that the loader shares with its faces and tests. */
#ifndef KERNEL_MODULE_INTERNAL_H
#define KERNEL_MODULE_INTERNAL_H

#include <ombri/types.h>
#include <uapi/ombri/elf.h>

struct module;
struct module_use;
struct kernel_symbol;

/* Section offsets of the init image carry this bit in the section header's entry size. */
#define INIT_OFFSET_MASK (1UL << 63)

/* One load, from the copied image to the formed module. */
struct load_info {
	const char *name;
	struct module *mod; /* the record: in the copied image, then in the core image */
	Elf64_Ehdr *hdr;
	unsigned long len;
	Elf64_Shdr *sechdrs;
	char *secstrings, *strtab;
	unsigned long symoffs, stroffs, init_typeoffs, core_typeoffs;
	struct {
		unsigned int sym, str, mod, vers, info, pcpu;
	} index;
};

/* Copies a name into a buffer of size bytes, cut to fit and always terminated. */
static inline void module_copy_name(char *dst, const char *src, unsigned long size)
{
	unsigned long i = 0;
	for (; i + 1 < size && src[i]; i++)
		dst[i] = src[i];
	if (size)
		dst[i] = 0;
}

__BEGIN_DECLS
/* What a module's argument string sets in its parameters (every level); words it has no
 * parameter for and words after "--" are reported and ignored. 0 or a parse error. */
int module_parse_args(struct module *mod, char *args);
/* The module's handler of a word that names none of its parameters: always 0. */
int unknown_module_param_cb(char *param, char *val, const char *modname, void *arg);

/* The checks and the layout of a load, before any memory is taken: info->hdr and info->len
 * hold the copied image; on success the section headers say where each section goes. */
int module_parse_image(struct load_info *info, int flags);
/* Loads the image in info (a vmalloc copy the loader frees) with the argument string uargs
 * (kernel memory when uargs_kernel, else user memory) and the finit_module flags. */
int load_module(struct load_info *info, const char *uargs, bool uargs_kernel, int flags);
/* Unloads by name as delete_module does, for callers that hold the name in kernel memory. */
long module_delete(const char *name, unsigned int flags);

/* How a module's init and exit routines are run: through the initcall runner and a plain
 * call. Host tests, which cannot run the module's Arm code, point these at recorders. */
extern int (*module_run_init)(struct module *mod, int (*fn)(void));
extern void (*module_run_exit)(struct module *mod, void (*fn)(void));

/* Woken (with its generation counter bumped) at every module state change. */
extern struct wait_queue_head module_wq;
void module_wake_waiters(void);

/* Export lookups over modules (module mutex held or preemption disabled). */
const struct kernel_symbol *find_module_export(const char *name, struct module **owner, const s32 **crc);
/* Resolves one undefined symbol of the module being loaded: the export, NULL when nobody
 * exports it, or an error pointer (-EINVAL on a version or namespace refusal, -EBUSY while the
 * owner initialises). ownername receives the owner's name (MODULE_NAME_LEN bytes). */
const struct kernel_symbol *resolve_symbol(struct module *mod, const struct load_info *info, const char *name,
					   char *ownername);
/* 0, or -ENOEXEC when the module's exports clash with the kernel's or another module's. */
int verify_exported_symbols(struct module *mod);
/* Whether the module's "module_layout" version agrees with this kernel's. */
int check_modstruct_version(const struct load_info *info, struct module *mod);
/* Drops the module's dependency links and the references they held. */
void module_unload_free(struct module *mod);
/* Whether a module uses another (a link exists). */
bool module_uses(struct module *a, struct module *b);

/* Whether a symbol stays in the core symbol table after init: named, defined in a core
 * section or the per-CPU area. Valid once the sections are laid out. */
bool module_is_core_symbol(const Elf64_Sym *src, const struct load_info *info);
/* Module symbol tables for lookup: built once relocation is done. */
void add_kallsyms(struct module *mod, const struct load_info *info);
/* The type letter of a module symbol. */
char elf_type(const Elf64_Sym *sym, const struct load_info *info);

/* /proc/modules, made at start-up. */
int proc_modules_init(void);

/* The sysfs face. */
int mod_sysfs_setup(struct module *mod, const struct load_info *info, struct kernel_param *kparam,
		    unsigned int num_params);
void mod_sysfs_teardown(struct module *mod);
void setup_modinfo(struct module *mod, const struct load_info *info);
void free_modinfo(struct module *mod);

/* The "module_load" / "module_free" trace events and the address index. */
void mod_tree_insert(struct module *mod);
void mod_tree_remove(struct module *mod);
void mod_tree_remove_init(struct module *mod);
void mod_update_bounds(struct module *mod);

/* The free step of a module that reached the list (unload, or a failed init). */
void free_module(struct module *mod);

/* Taints carried by a module that go in its flags string. */
const char *module_state_name(int state);
/* The name of the last module unloaded ("" when none). */
extern char last_unloaded_module[];
__END_DECLS

#endif
