/* The flattened device tree: the early scan before any allocator exists, flat-tree
 * accessors, and unflattening into the live tree. */
#ifndef OMBRI_OF_FDT_H
#define OMBRI_OF_FDT_H

#include <ombri/of.h>
#include <ombri/init.h>

/* The command line the build puts before the boot loader's arguments. */
#define CONFIG_CMDLINE "cgroup_disable=pressure"

__BEGIN_DECLS
extern void *initial_boot_params;
extern u32 fdt_blob_crc32;
extern int dt_root_addr_cells;
extern int dt_root_size_cells;
extern phys_addr_t phys_initrd_start;
extern unsigned long phys_initrd_size;
extern struct mutex fdt_unflatten_mutex;

bool early_init_dt_verify(void *params);
/* A blob whose header is sound and whose every walk ends: check one before any libfdt walk. */
bool fdt_usable(const void *blob);
void early_init_dt_scan_nodes(void);
bool early_init_dt_scan(void *params);
int of_scan_flat_dt(int (*it)(unsigned long node, const char *uname, int depth, void *data), void *data);
int of_scan_flat_dt_subnodes(unsigned long parent, int (*it)(unsigned long node, const char *uname, void *data),
			     void *data);
int of_get_flat_dt_subnode_by_name(unsigned long node, const char *uname);
const void *of_get_flat_dt_prop(unsigned long node, const char *name, int *size);
unsigned long of_get_flat_dt_root(void);
u32 of_get_flat_dt_phandle(unsigned long node);
int of_flat_dt_is_compatible(unsigned long node, const char *compat);
const char *of_flat_dt_get_machine_name(void);
const void *of_flat_dt_match_machine(const void *default_match,
				     const void *(*get_next_compat)(const char *const **));
u64 dt_mem_next_cell(int s, const __be32 **cellp);
int early_init_dt_scan_root(unsigned long node, const char *uname, int depth, void *data);
int early_init_dt_scan_chosen(unsigned long node, const char *uname, int depth, void *data);
int early_init_dt_scan_memory(unsigned long node, const char *uname, int depth, void *data);
void early_init_dt_add_memory_arch(u64 base, u64 size);
int early_init_dt_mark_hotplug_memory_arch(u64 base, u64 size);
int early_init_dt_reserve_memory_arch(phys_addr_t base, phys_addr_t size, bool nomap);
void *early_init_dt_alloc_memory_arch(u64 size, u64 align);
void early_init_fdt_scan_reserved_mem(void);
void early_init_fdt_reserve_self(void);
/* Starts the early console that "/chosen" "stdout-path" names, for a bare "earlycon". */
int early_init_dt_scan_chosen_stdout(void);
void of_fdt_limit_memory(int limit);
u64 of_flat_dt_translate_address(unsigned long node);

void unflatten_device_tree(void);
void unflatten_and_copy_device_tree(void);
void *of_fdt_unflatten_tree(const unsigned long *blob, struct device_node *dad, struct device_node **mynodes);
__END_DECLS

#endif
