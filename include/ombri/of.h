/* The live device tree: nodes and properties, lookups, typed property readers, phandle
 * references and the graph binding. The tree is built once at boot from the flattened blob
 * and never freed; names and values point into the blob. */
#ifndef OMBRI_OF_H
#define OMBRI_OF_H

#include <ombri/types.h>
#include <ombri/kernel.h>
#include <ombri/byteorder.h>
#include <ombri/fwnode.h>
#include <ombri/err.h>
#include <ombri/list.h>
#include <ombri/spinlock.h>
#include <ombri/mutex.h>
#include <ombri/kobject.h>

/* Models the device tree as nodes linked by parent, child and sibling pointers, each with a singly
   linked list of properties. Lookups give a node, the property readers turn its big-endian bytes
   into numbers or strings, and the phandle and graph calls follow references from one node to
   another. Most inline functions here are thin wrappers that fix arguments or reduce a count to 0
   on success. The loop macros start a walk with NULL and feed each result back in until NULL
   returns, except the property and phandle loops. Functions with a leading double underscore leave
   the locking to the caller. */
typedef u32 phandle;

/* value is untyped and length counts bytes, not cells: three 32-bit cells make a length of 12. The
   cells stay big-endian in memory, so code that reads value directly has to convert them. */
struct property {
	char *name;
	int length;
	void *value;
	struct property *next;
	struct bin_attribute attr; /* the property's file in the sysfs view */
};

/* child leads to one child and sibling to the next node under the same parent, so a node needs no
   array of children. fwnode and kobj are embedded rather than pointed to; to_of_node depends on
   that to get from the fwnode address back to the node. */
struct device_node {
	const char *name;
	u32 phandle;
	const char *full_name;
	struct fwnode_handle fwnode;
	struct property *properties;
	/* A list apart from properties: for_each_property_of_node does not visit what hangs here. */
	struct property *deadprops;
	struct device_node *parent;
	struct device_node *child;
	struct device_node *sibling;
	struct kobject kobj; /* the node's directory in the sysfs view */
	/* Change this through the flag helpers below. They use atomic read-modify-write operations, so
	   setting one bit cannot lose another bit that changes at the same moment, as a plain |=
	   could. */
	unsigned long _flags;
	void *data;
};

/* Bit numbers in device_node::_flags. */
#define OF_DYNAMIC 1
#define OF_DETACHED 2
/* These are shift counts, not masks: 3 selects 1UL << 3, which is 0x8. Do not OR them together,
   since 3 | 4 is 7 and would name a different bit. */
#define OF_POPULATED 3
#define OF_POPULATED_BUS 4
#define OF_OVERLAY 5
#define OF_OVERLAY_FREE_CSET 6

/* All 64 bits are set, because 0 can be a real address. Keep results in a u64 before comparing:
   cut down to 32 bits the value becomes 0xffffffff and no longer equals this constant. */
#define OF_BAD_ADDR ((u64)-1)

/* The phandle that marks a node as never to be cached. */
#define OF_PHANDLE_ILLEGAL 0xdeadbeef

/* The strings are stored in place, so compatible has room for 127 characters and the closing NUL.
   The match functions take a table without a length, so its end has to be marked by an entry in
   the table itself. */
struct of_device_id {
	char name[32];
	char type[32];
	char compatible[128];
	const void *data;
};

#define MAX_PHANDLE_ARGS 16
/* args_count tells how many entries of args are in use; it must not exceed MAX_PHANDLE_ARGS, the
   fixed room in the array. */
struct of_phandle_args {
	struct device_node *np;
	int args_count;
	u32 args[MAX_PHANDLE_ARGS];
};

/* Position in a list whose entries can differ in length: each is a phandle followed by its
   argument cells. If the first target takes one argument and the second two, the list has five
   cells and the second entry starts at cell 2, so entries cannot be found by multiplying an index.
   That is why the walk keeps pointers into the list. */
struct of_phandle_iterator {
	const char *cells_name;
	int cell_count;
	const struct device_node *parent;
	const __be32 *list_end;
	const __be32 *phandle_end;
	const __be32 *cur;
	u32 cur_count;
	u32 phandle;
	struct device_node *node;
};

/* stem is a flexible array, so it has to stay last and sizeof leaves its bytes out. An entry for
   the stem "serial" needs 7 bytes beyond the struct, 6 letters and the NUL. */
struct of_alias_entry {
	struct list_head link;
	const char *alias;
	struct device_node *np;
	int id;
	char stem[];
};

struct of_endpoint {
	unsigned int port;
	unsigned int id;
	const struct device_node *local_node;
};

__BEGIN_DECLS
extern struct device_node *of_root;
extern struct device_node *of_chosen;
extern struct device_node *of_aliases;
extern struct device_node *of_stdout;
extern const char *of_stdout_opts;
/* A spinlock, so its holder must not sleep. Work that may sleep belongs under of_tree_mutex
   instead. */
extern raw_spinlock_t devtree_lock;
extern struct mutex of_tree_mutex;
extern struct list_head of_alias_list;
extern struct device_node **of_phandle_cache;
extern u32 of_phandle_cache_mask;
/* The address of this table doubles as a type tag: is_of_node recognises a device tree node by
   comparing the ops pointer with it. */
extern const struct fwnode_operations of_fwnode_ops;

/* Nodes are never freed: references count nothing. */
static inline struct device_node *of_node_get(struct device_node *node) { return node; }
/* The cast only marks the parameter as used. Since nothing is counted, leaving one of the loops
   below early needs no put for the current node. */
static inline void of_node_put(struct device_node *node) { (void)node; }

bool of_node_name_eq(const struct device_node *np, const char *name);
bool of_node_name_prefix(const struct device_node *np, const char *prefix);
/* lenp may be NULL when only the presence of the property matters, as in of_property_read_bool. */
struct property *of_find_property(const struct device_node *np, const char *name, int *lenp);
const void *of_get_property(const struct device_node *np, const char *name, int *lenp);
struct device_node *of_find_all_nodes(struct device_node *prev);
struct device_node *of_get_parent(const struct device_node *node);
struct device_node *of_get_next_parent(struct device_node *node);
/* prev is NULL for the first child and the previous result after that; for_each_child_of_node
   relies on this and stops at NULL. */
struct device_node *of_get_next_child(const struct device_node *node, struct device_node *prev);
struct device_node *of_get_next_available_child(const struct device_node *node, struct device_node *prev);
struct device_node *of_get_compatible_child(const struct device_node *parent, const char *compatible);
struct device_node *of_get_child_by_name(const struct device_node *node, const char *name);
struct device_node *of_find_node_opts_by_path(const char *path, const char **opts);
struct device_node *of_find_node_by_path(const char *path);
struct device_node *of_find_node_by_name(struct device_node *from, const char *name);
struct device_node *of_find_node_by_type(struct device_node *from, const char *type);
struct device_node *of_find_compatible_node(struct device_node *from, const char *type, const char *compatible);
struct device_node *of_find_node_with_property(struct device_node *from, const char *prop_name);
const struct of_device_id *of_match_node(const struct of_device_id *matches, const struct device_node *node);
/* match may be NULL, as of_find_matching_node passes it, when the caller does not need to know
   which table entry fitted. */
struct device_node *of_find_matching_node_and_match(struct device_node *from, const struct of_device_id *matches,
						    const struct of_device_id **match);
int of_device_is_compatible(const struct device_node *device, const char *compat);
int of_device_compatible_match(const struct device_node *device, const char *const *compat);
int of_machine_is_compatible(const char *compat);
bool of_device_is_available(const struct device_node *device);
bool of_device_is_big_endian(const struct device_node *device);
int of_modalias_node(struct device_node *node, char *modalias, int len);
int of_n_addr_cells(struct device_node *np);
int of_n_size_cells(struct device_node *np);
struct device_node *of_find_node_by_phandle(phandle handle);
void of_alias_scan(void *(*dt_alloc)(u64 size, u64 align));
int of_alias_get_id(struct device_node *np, const char *stem);
int of_alias_get_highest_id(const char *stem);
/* nbits is the size of bitmap in bits, not in bytes or longs. */
int of_alias_get_alias_list(const struct of_device_id *matches, const char *stem, unsigned long *bitmap,
			    unsigned int nbits);
struct device_node *of_get_next_cpu_node(struct device_node *prev);
struct device_node *of_get_cpu_node(int cpu, unsigned int *thread);
int of_cpu_node_to_id(struct device_node *np);
struct device_node *of_find_next_cache_node(const struct device_node *np);
int of_find_last_cache_level(unsigned int cpu);
int of_add_property(struct device_node *np, struct property *prop);
int of_remove_property(struct device_node *np, struct property *prop);
int of_update_property(struct device_node *np, struct property *newprop);
void of_phandle_cache_build(void);
int of_phandle_cache_free(void);

/* The tree as /sys/firmware/devicetree/base: a directory per node, a read-only file per
 * property. of_core_init makes it once the driver core has its firmware directory; the
 * property changes above keep it in step under of_tree_mutex. */
extern struct kset *of_devicetree_kset;
void of_core_init(void);
bool of_node_sysfs_attached(const struct device_node *np);
int of_sysfs_attach_node(struct device_node *np);
void of_sysfs_detach_node(struct device_node *np);
int of_sysfs_add_prop(struct device_node *np, struct property *pp);
void of_sysfs_remove_prop(struct device_node *np, struct property *pp);
/* Takes both properties because each struct property embeds its own sysfs attribute. */
void of_sysfs_update_prop(struct device_node *np, struct property *newprop, struct property *oldprop);

/* Property readers. */
int of_property_count_elems_of_size(const struct device_node *np, const char *propname, int elem_size);
int of_property_read_u32_index(const struct device_node *np, const char *propname, u32 index, u32 *out_value);
int of_property_read_u64_index(const struct device_node *np, const char *propname, u32 index, u64 *out_value);
int of_property_read_u64(const struct device_node *np, const char *propname, u64 *out_value);
/* The fixed-size wrappers below pass their count as sz_min and 0 as sz_max, and take any result of
   0 or more as success. That use of 0 has to keep working in all four widths. */
int of_property_read_variable_u8_array(const struct device_node *np, const char *propname, u8 *out_values,
				       size_t sz_min, size_t sz_max);
int of_property_read_variable_u16_array(const struct device_node *np, const char *propname, u16 *out_values,
					size_t sz_min, size_t sz_max);
int of_property_read_variable_u32_array(const struct device_node *np, const char *propname, u32 *out_values,
					size_t sz_min, size_t sz_max);
int of_property_read_variable_u64_array(const struct device_node *np, const char *propname, u64 *out_values,
					size_t sz_min, size_t sz_max);
int of_property_read_string(const struct device_node *np, const char *propname, const char **out_string);
int of_property_match_string(const struct device_node *np, const char *propname, const char *string);
/* Serves three wrappers: counting passes a NULL out_strs with sz 0, reading by index skips that
   many strings and asks for one, and reading an array skips none. A change here must keep the NULL
   output and the non-negative result for success. */
int of_property_read_string_helper(const struct device_node *np, const char *propname, const char **out_strs,
				   size_t sz, int skip);
const __be32 *of_prop_next_u32(struct property *prop, const __be32 *cur, u32 *pu);
const char *of_prop_next_string(struct property *prop, const char *cur);
int of_fdt_get_ddrtype(void);

/* Graph binding. */
int of_graph_parse_endpoint(const struct device_node *node, struct of_endpoint *endpoint);
struct device_node *of_graph_get_port_by_id(struct device_node *node, u32 id);
struct device_node *of_graph_get_next_endpoint(const struct device_node *parent, struct device_node *prev);
struct device_node *of_graph_get_endpoint_by_regs(const struct device_node *parent, int port_reg, int reg);
int of_graph_get_endpoint_count(const struct device_node *np);
struct device_node *of_graph_get_remote_endpoint(const struct device_node *node);
struct device_node *of_graph_get_port_parent(struct device_node *node);
struct device_node *of_graph_get_remote_port_parent(const struct device_node *node);
struct device_node *of_graph_get_remote_port(const struct device_node *node);
struct device_node *of_graph_get_remote_node(const struct device_node *node, u32 port, u32 endpoint);

/* Phandle references and request-id maps. */
int of_phandle_iterator_init(struct of_phandle_iterator *it, const struct device_node *np, const char *list_name,
			     const char *cells_name, int cell_count);
/* Gives 0 while there is an entry to work on; any other value ends of_for_each_phandle. */
int of_phandle_iterator_next(struct of_phandle_iterator *it);
int of_phandle_iterator_args(struct of_phandle_iterator *it, u32 *args, int size);
struct device_node *of_parse_phandle(const struct device_node *np, const char *phandle_name, int index);
int of_parse_phandle_with_args(const struct device_node *np, const char *list_name, const char *cells_name,
			       int index, struct of_phandle_args *out_args);
/* The caller states the number of argument cells, so there is no cells_name parameter as in
   of_parse_phandle_with_args. */
int of_parse_phandle_with_fixed_args(const struct device_node *np, const char *list_name, int cell_count,
				     int index, struct of_phandle_args *out_args);
int of_parse_phandle_with_args_map(const struct device_node *np, const char *list_name, const char *stem_name,
				   int index, struct of_phandle_args *out_args);
int of_count_phandle_with_args(const struct device_node *np, const char *list_name, const char *cells_name);
void of_print_phandle_args(const char *msg, const struct of_phandle_args *args);
int of_map_rid(struct device_node *np, u32 rid, const char *map_name, const char *map_mask_name,
	       struct device_node **target, u32 *id_out);
__END_DECLS

static inline bool of_node_check_flag(const struct device_node *n, unsigned long flag)
{
	/* The load is relaxed, so a set flag says nothing about whether writes to other fields of the
	   node are visible yet. The masked value becomes a bool, so a high bit is not cut off. */
	return __atomic_load_n(&n->_flags, __ATOMIC_RELAXED) & (1UL << flag);
}
static inline void of_node_set_flag(struct device_node *n, unsigned long flag)
{
	/* Leaves the other bits alone: 0x8 with flag 4 becomes 0x18. The old value is dropped, so a
	   caller cannot learn from this whether it was the first to set the flag. */
	__atomic_fetch_or(&n->_flags, 1UL << flag, __ATOMIC_RELAXED);
}
static inline void of_node_clear_flag(struct device_node *n, unsigned long flag)
{
	/* The inverted mask keeps all bits but one: 0x18 with flag 3 becomes 0x10. */
	__atomic_fetch_and(&n->_flags, ~(1UL << flag), __ATOMIC_RELAXED);
}

static inline bool is_of_node(const struct fwnode_handle *fwnode)
{
	/* The order matters: NULL and error values carried in the pointer have to be ruled out before
	   ops is read through it. */
	return fwnode && !IS_ERR_VALUE((unsigned long)fwnode) && fwnode->ops == &of_fwnode_ops;
}
static inline struct device_node *to_of_node(const struct fwnode_handle *fwnode)
{
	/* container_of subtracts the offset of the fwnode member, which is valid only for a handle
	   embedded in a device_node, hence the check first. The cast drops const because the node is
	   returned as writable. */
	return is_of_node(fwnode) ? container_of(const_cast<struct fwnode_handle *>(fwnode), struct device_node, fwnode)
				  : NULL;
}
static inline struct fwnode_handle *of_fwnode_handle(struct device_node *np)
{
	/* Without the test, a NULL node would give the offset of fwnode as a small non-NULL address,
	   and later NULL checks would miss it. */
	return np ? &np->fwnode : NULL;
}

static inline bool of_property_read_bool(const struct device_node *np, const char *propname)
{
	/* Only presence counts: a property without a value, or one holding a zero cell, still reads as
	   true. */
	return of_find_property(np, propname, NULL) != NULL;
}
static inline int of_property_read_u8_array(const struct device_node *np, const char *propname, u8 *out_values,
					    size_t sz)
{
	/* The result can be a positive count, so it is folded to 0 here and callers can test for
	   nonzero as failure. Negative errors pass through unchanged. */
	int ret = of_property_read_variable_u8_array(np, propname, out_values, sz, 0);
	return ret >= 0 ? 0 : ret;
}
static inline int of_property_read_u16_array(const struct device_node *np, const char *propname, u16 *out_values,
					     size_t sz)
{
	int ret = of_property_read_variable_u16_array(np, propname, out_values, sz, 0);
	return ret >= 0 ? 0 : ret;
}
static inline int of_property_read_u32_array(const struct device_node *np, const char *propname, u32 *out_values,
					     size_t sz)
{
	/* The same folding as for bytes; sz counts u32 elements, so 3 stands for 12 bytes of property. */
	int ret = of_property_read_variable_u32_array(np, propname, out_values, sz, 0);
	return ret >= 0 ? 0 : ret;
}
static inline int of_property_read_u64_array(const struct device_node *np, const char *propname, u64 *out_values,
					     size_t sz)
{
	int ret = of_property_read_variable_u64_array(np, propname, out_values, sz, 0);
	return ret >= 0 ? 0 : ret;
}
static inline int of_property_read_u32(const struct device_node *np, const char *propname, u32 *out_value)
{
	/* Reads an array of one, so it shares the error results of the array form. */
	return of_property_read_u32_array(np, propname, out_value, 1);
}
static inline int of_property_read_string_index(const struct device_node *np, const char *propname, int index,
						const char **output)
{
	/* index becomes the number of strings to skip: index 2 passes over two strings and stores the
	   third in output. A positive count from the helper is reported as 0. */
	int rc = of_property_read_string_helper(np, propname, output, 1, index);
	return rc < 0 ? rc : 0;
}
static inline int of_property_read_string_array(const struct device_node *np, const char *propname,
						const char **out_strs, size_t sz)
{
	/* Unlike the index form, this returns the helper's result as it is, so success may be a
	   positive number and callers should test for a value below 0. */
	return of_property_read_string_helper(np, propname, out_strs, sz, 0);
}
static inline int of_property_count_strings(const struct device_node *np, const char *propname)
{
	return of_property_read_string_helper(np, propname, NULL, 0, 0);
}
static inline int of_property_count_u32_elems(const struct device_node *np, const char *propname)
{
	/* Elements are sizeof(u32), 4 bytes, so a property of 12 bytes holds three. */
	return of_property_count_elems_of_size(np, propname, sizeof(u32));
}

static inline struct device_node *of_find_matching_node(struct device_node *from, const struct of_device_id *matches)
{
	return of_find_matching_node_and_match(from, matches, NULL);
}

/* Reads size cells into one number; more than two cells keep the low 64 bits. */
static inline u64 of_read_number(const __be32 *cell, int size)
{
	/* Starting from 0 makes a size of 0 give 0. */
	u64 r = 0;
	/* Each step moves the earlier cells up by 32 bits and puts the next one below, so the first
	   cell is the most significant: cells 0x1 and 0x80000000 give 0x180000000. The loop stops only
	   when size reaches 0, so size must not be negative. */
	for (; size--; cell++)
		r = (r << 32) | be32_to_cpup(cell);
	return r;
}

/* Takes no lock, and reads pp->next after the body has run, so the body must not unlink or reuse
   pp. */
#define for_each_property_of_node(dn, pp) for (pp = (dn)->properties; pp != NULL; pp = pp->next)
/* Built on the unlocked lookup, so the caller has to hold devtree_lock for the whole walk. The
   walk begins after from, or at the start of the tree when from is NULL. */
#define for_each_of_allnodes_from(from, dn) for (dn = __of_find_all_nodes(from); dn; dn = __of_find_all_nodes(dn))
#define for_each_of_allnodes(dn) for_each_of_allnodes_from(NULL, dn)
/* child is NULL once the loop has run to its end and still points to the current node after a
   break, which tells the two apart. */
#define for_each_child_of_node(parent, child) \
	for (child = of_get_next_child(parent, NULL); child != NULL; child = of_get_next_child(parent, child))
#define for_each_available_child_of_node(parent, child) \
	for (child = of_get_next_available_child(parent, NULL); child != NULL; \
	     child = of_get_next_available_child(parent, child))
#define for_each_node_by_name(dn, name) \
	for (dn = of_find_node_by_name(NULL, name); dn; dn = of_find_node_by_name(dn, name))
#define for_each_node_by_type(dn, type) \
	for (dn = of_find_node_by_type(NULL, type); dn; dn = of_find_node_by_type(dn, type))
#define for_each_compatible_node(dn, type, compatible) \
	for (dn = of_find_compatible_node(NULL, type, compatible); dn; \
	     dn = of_find_compatible_node(dn, type, compatible))
/* cpu is a node pointer here, not a processor number; of_cpu_node_to_id takes such a node. */
#define for_each_of_cpu_node(cpu) for (cpu = of_get_next_cpu_node(NULL); cpu != NULL; cpu = of_get_next_cpu_node(cpu))
#define for_each_endpoint_of_node(parent, child) \
	for (child = of_graph_get_next_endpoint(parent, NULL); child != NULL; \
	     child = of_graph_get_next_endpoint(parent, child))
/* The comma operator drops the result of the init call, so a failed init has to show up in the
   first call to of_phandle_iterator_next. After a loop that was not left by break, err is nonzero
   even when the list simply ended, so callers have to tell that end from a real error. */
#define of_for_each_phandle(it, err, np, ln, cn, cc) \
	for (of_phandle_iterator_init((it), (np), (ln), (cn), (cc)), err = of_phandle_iterator_next(it); \
	     err == 0; err = of_phandle_iterator_next(it))

__BEGIN_DECLS
/* Unlocked forms for callers that already hold devtree_lock. */
struct device_node *__of_find_all_nodes(struct device_node *prev);
struct property *__of_find_property(const struct device_node *np, const char *name, int *lenp);
const void *__of_get_property(const struct device_node *np, const char *name, int *lenp);
bool __of_device_is_available(const struct device_node *device);
__END_DECLS

#endif
