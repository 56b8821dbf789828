/* Built-in properties and software nodes: firmware-node descriptions written in code. */
#ifndef OMBRI_PROPERTY_H
#define OMBRI_PROPERTY_H

#include <ombri/err.h>
#include <ombri/fwnode.h>
#include <ombri/types.h>

/* Describes devices with static tables and reads such descriptions back by property name. The
   PROPERTY_ENTRY macros fill property_entry records, which a software_node gathers together with a
   name, a parent and references to other nodes. Readers come in two parallel families, one taking
   a device and one taking a firmware-node handle. In both, the integer array readers are the base:
   the inline helpers at the end turn them into single-value reads and element counts by choosing
   the buffer and the length they pass. */
struct device;

/* The macros below build these names by pasting the type onto DEV_PROP_, so renaming one breaks
   them. DEV_PROP_MAX follows the last type and is a bound, not a type of its own. */
enum dev_prop_type {
	DEV_PROP_U8,
	DEV_PROP_U16,
	DEV_PROP_U32,
	DEV_PROP_U64,
	DEV_PROP_STRING,
	DEV_PROP_MAX,
};

/* One named property, holding either a pointer to outside data or a single value stored in place.
   The two share storage, so is_array has to be tested before either is read. */
struct property_entry {
	const char *name;
	/* In bytes, not elements: an array of three u32 has length 12, and a single u32 has 4. */
	size_t length;
	/* True when pointer is the valid member of the union, false when value is. A one-element array
	   still counts as an array here and goes through pointer. */
	bool is_array;
	enum dev_prop_type type;
	union {
		const void *pointer;
		union {
			u8 u8_data;
			u16 u16_data;
			u32 u32_data;
			u64 u64_data;
			const char *str;
		} value;
	};
};

/* The type is passed twice, as u8 and U8, because the preprocessor cannot change case: one form
   feeds sizeof, the other the enumerator name. Only the address of the data is stored, so the
   array has to live as long as the entry is used. */
#define __PROPERTY_ENTRY_ARRAY_LEN(_name_, _type_, _Type_, _val_, _len_)                                    \
	{                                                                                                    \
		.name = _name_, .length = (_len_) * sizeof(_type_), .is_array = true, .type = DEV_PROP_##_Type_, \
		.pointer = (_val_)                                                                           \
	}
/* ARRAY_SIZE needs a true array. For data known only by a pointer, use __PROPERTY_ENTRY_ARRAY_LEN
   and give the element count. */
#define PROPERTY_ENTRY_U8_ARRAY(_name_, _val_) __PROPERTY_ENTRY_ARRAY_LEN(_name_, u8, U8, _val_, ARRAY_SIZE(_val_))
#define PROPERTY_ENTRY_U16_ARRAY(_name_, _val_) __PROPERTY_ENTRY_ARRAY_LEN(_name_, u16, U16, _val_, ARRAY_SIZE(_val_))
#define PROPERTY_ENTRY_U32_ARRAY(_name_, _val_) __PROPERTY_ENTRY_ARRAY_LEN(_name_, u32, U32, _val_, ARRAY_SIZE(_val_))
#define PROPERTY_ENTRY_U64_ARRAY(_name_, _val_) __PROPERTY_ENTRY_ARRAY_LEN(_name_, u64, U64, _val_, ARRAY_SIZE(_val_))
/* The elements are string pointers, so the length covers the pointers and not the characters: two
   strings make 16 bytes where a pointer takes 8. */
#define PROPERTY_ENTRY_STRING_ARRAY(_name_, _val_) \
	__PROPERTY_ENTRY_ARRAY_LEN(_name_, const char *, STRING, _val_, ARRAY_SIZE(_val_))
/* Stores the value inside the entry, so no outside storage is needed for a number. _field_ must be
   the union member that matches _type_, since readers have only the type and length to tell which
   member was set. */
#define __PROPERTY_ENTRY_INLINE(_name_, _type_, _Type_, _field_, _val_)                                   \
	{                                                                                                 \
		.name = _name_, .length = sizeof(_type_), .is_array = false, .type = DEV_PROP_##_Type_, \
		.value = {._field_ = _val_}                                                               \
	}
#define PROPERTY_ENTRY_U8(_name_, _val_) __PROPERTY_ENTRY_INLINE(_name_, u8, U8, u8_data, _val_)
#define PROPERTY_ENTRY_U16(_name_, _val_) __PROPERTY_ENTRY_INLINE(_name_, u16, U16, u16_data, _val_)
#define PROPERTY_ENTRY_U32(_name_, _val_) __PROPERTY_ENTRY_INLINE(_name_, u32, U32, u32_data, _val_)
#define PROPERTY_ENTRY_U64(_name_, _val_) __PROPERTY_ENTRY_INLINE(_name_, u64, U64, u64_data, _val_)
/* Keeps the pointer, not the text, and the length is that of a pointer however long the string is.
   The string must outlive the entry. */
#define PROPERTY_ENTRY_STRING(_name_, _val_) __PROPERTY_ENTRY_INLINE(_name_, const char *, STRING, str, _val_)
/* Only the name is set; the rest is zero, so length is 0 and type reads as DEV_PROP_U8. The entry
   being there is what means true, and false is expressed by leaving it out. */
#define PROPERTY_ENTRY_BOOL(_name_) \
	{ .name = _name_ }

/* The unsupported case is 0, so the value can be tested as a plain truth value: both supported
   kinds are nonzero. */
enum dev_dma_attr {
	DEV_DMA_NOT_SUPPORTED,
	DEV_DMA_NON_COHERENT,
	DEV_DMA_COHERENT,
};

/* fwnode_graph_get_endpoint_by_id flags. */
#define FWNODE_GRAPH_ENDPOINT_NEXT (1U << 0)
/* A separate bit from the flag above, so both can be combined in one flags argument: together they
   make 3. */
#define FWNODE_GRAPH_DEVICE_DISABLED (1U << 1)

struct software_node;

/* One reference to a node plus its integer arguments. nargs tells how many of the args slots are
   in use and must not exceed NR_FWNODE_REFERENCE_ARGS, the size of the array. */
struct software_node_ref_args {
	const struct software_node *node;
	unsigned int nargs;
	u64 args[NR_FWNODE_REFERENCE_ARGS];
};

/* A named list of references: refs points to nrefs records, so one name can lead to several nodes,
   each with arguments of its own. */
struct software_node_reference {
	const char *name;
	unsigned int nrefs;
	const struct software_node_ref_args *refs;
};

/* The tree is linked upwards only, each node naming its parent. Unlike nrefs above, no count
   accompanies properties or references, so the end of each array has to be recognisable from its
   contents. */
struct software_node {
	const char *name;
	const struct software_node *parent;
	const struct property_entry *properties;
	const struct software_node_reference *references;
};

__BEGIN_DECLS
/* The device's firmware node: its device-tree node's handle, else its fwnode. */
struct fwnode_handle *dev_fwnode(struct device *dev);

bool device_property_present(struct device *dev, const char *propname);
/* nval counts elements of the width in the function's name, not bytes. The inline helpers below
   depend on two forms of this call: a buffer with 1, and NULL with 0. */
int device_property_read_u8_array(struct device *dev, const char *propname, u8 *val, size_t nval);
int device_property_read_u16_array(struct device *dev, const char *propname, u16 *val, size_t nval);
int device_property_read_u32_array(struct device *dev, const char *propname, u32 *val, size_t nval);
int device_property_read_u64_array(struct device *dev, const char *propname, u64 *val, size_t nval);
int device_property_read_string_array(struct device *dev, const char *propname, const char **val, size_t nval);
int device_property_read_string(struct device *dev, const char *propname, const char **val);
int device_property_match_string(struct device *dev, const char *propname, const char *string);
struct fwnode_handle *device_get_next_child_node(struct device *dev, struct fwnode_handle *child);
struct fwnode_handle *device_get_named_child_node(struct device *dev, const char *childname);
unsigned int device_get_child_node_count(struct device *dev);
bool device_dma_supported(struct device *dev);
enum dev_dma_attr device_get_dma_attr(struct device *dev);
int device_get_phy_mode(struct device *dev);
void *device_get_mac_address(struct device *dev, char *addr, int alen);
const void *device_get_match_data(struct device *dev);

/* From here on the readers mirror the device ones but take the node handle directly, for nodes
   that have no struct device, such as children. */
bool fwnode_property_present(const struct fwnode_handle *fwnode, const char *propname);
int fwnode_property_read_u8_array(const struct fwnode_handle *fwnode, const char *propname, u8 *val, size_t nval);
int fwnode_property_read_u16_array(const struct fwnode_handle *fwnode, const char *propname, u16 *val, size_t nval);
int fwnode_property_read_u32_array(const struct fwnode_handle *fwnode, const char *propname, u32 *val, size_t nval);
int fwnode_property_read_u64_array(const struct fwnode_handle *fwnode, const char *propname, u64 *val, size_t nval);
int fwnode_property_read_string_array(const struct fwnode_handle *fwnode, const char *propname, const char **val,
				      size_t nval);
int fwnode_property_read_string(const struct fwnode_handle *fwnode, const char *propname, const char **val);
int fwnode_property_match_string(const struct fwnode_handle *fwnode, const char *propname, const char *string);
int fwnode_property_get_reference_args(const struct fwnode_handle *fwnode, const char *prop, const char *nargs_prop,
				       unsigned int nargs, unsigned int index, struct fwnode_reference_args *args);
struct fwnode_handle *fwnode_find_reference(const struct fwnode_handle *fwnode, const char *name, unsigned int index);
struct fwnode_handle *fwnode_get_parent(const struct fwnode_handle *fwnode);
struct fwnode_handle *fwnode_get_next_parent(struct fwnode_handle *fwnode);
struct fwnode_handle *fwnode_get_next_child_node(const struct fwnode_handle *fwnode, struct fwnode_handle *child);
struct fwnode_handle *fwnode_get_next_available_child_node(const struct fwnode_handle *fwnode,
							    struct fwnode_handle *child);
struct fwnode_handle *fwnode_get_named_child_node(const struct fwnode_handle *fwnode, const char *childname);
bool fwnode_device_is_available(const struct fwnode_handle *fwnode);
struct fwnode_handle *fwnode_handle_get(struct fwnode_handle *fwnode);
void fwnode_handle_put(struct fwnode_handle *fwnode);
int fwnode_irq_get(struct fwnode_handle *fwnode, unsigned int index);
int fwnode_get_phy_mode(struct fwnode_handle *fwnode);
void *fwnode_get_mac_address(struct fwnode_handle *fwnode, char *addr, int alen);

struct fwnode_handle *fwnode_graph_get_next_endpoint(const struct fwnode_handle *fwnode, struct fwnode_handle *prev);
struct fwnode_handle *fwnode_graph_get_port_parent(const struct fwnode_handle *endpoint);
struct fwnode_handle *fwnode_graph_get_remote_port_parent(const struct fwnode_handle *fwnode);
struct fwnode_handle *fwnode_graph_get_remote_port(const struct fwnode_handle *fwnode);
struct fwnode_handle *fwnode_graph_get_remote_endpoint(const struct fwnode_handle *fwnode);
struct fwnode_handle *fwnode_graph_get_remote_node(const struct fwnode_handle *fwnode, u32 port, u32 endpoint);
struct fwnode_handle *fwnode_graph_get_endpoint_by_id(const struct fwnode_handle *fwnode, u32 port, u32 endpoint,
						      unsigned long flags);
int fwnode_graph_parse_endpoint(const struct fwnode_handle *fwnode, struct fwnode_endpoint *endpoint);

struct property_entry *property_entries_dup(const struct property_entry *properties);
void property_entries_free(const struct property_entry *properties);
int device_add_properties(struct device *dev, const struct property_entry *properties);
void device_remove_properties(struct device *dev);

bool is_software_node(const struct fwnode_handle *fwnode);
const struct software_node *to_software_node(const struct fwnode_handle *fwnode);
struct fwnode_handle *software_node_fwnode(const struct software_node *node);
const struct software_node *software_node_find_by_name(const struct software_node *parent, const char *name);
int software_node_register(const struct software_node *node);
/* Takes only the start of the array, so the array itself must show where it ends. */
int software_node_register_nodes(const struct software_node *nodes);
void software_node_unregister_nodes(const struct software_node *nodes);
struct fwnode_handle *fwnode_create_software_node(const struct property_entry *properties,
						  const struct fwnode_handle *parent);
void fwnode_remove_software_node(struct fwnode_handle *fwnode);
int software_node_notify(struct device *dev, unsigned long action);
int swnode_kset_init(void);
__END_DECLS

static inline bool device_property_read_bool(struct device *dev, const char *propname)
{
	/* Passes on the presence test without looking at a stored value, which is why
	   PROPERTY_ENTRY_BOOL needs nothing but a name. */
	return device_property_present(dev, propname);
}
static inline int device_property_read_u8(struct device *dev, const char *propname, u8 *val)
{
	/* Reads one value as an array of length 1. The number comes back through val, and the reader's
	   status is returned unchanged, so check it before using val. */
	return device_property_read_u8_array(dev, propname, val, 1);
}
static inline int device_property_read_u16(struct device *dev, const char *propname, u16 *val)
{
	return device_property_read_u16_array(dev, propname, val, 1);
}
static inline int device_property_read_u32(struct device *dev, const char *propname, u32 *val)
{
	return device_property_read_u32_array(dev, propname, val, 1);
}
static inline int device_property_read_u64(struct device *dev, const char *propname, u64 *val)
{
	return device_property_read_u64_array(dev, propname, val, 1);
}
static inline int device_property_count_u8(struct device *dev, const char *propname)
{
	/* With no buffer and a length of 0 there is nowhere to store data; the reader's return value
	   is the answer, a count or an error, so keep it signed. */
	return device_property_read_u8_array(dev, propname, NULL, 0);
}
static inline int device_property_count_u16(struct device *dev, const char *propname)
{
	return device_property_read_u16_array(dev, propname, NULL, 0);
}
static inline int device_property_count_u32(struct device *dev, const char *propname)
{
	/* Pick the helper by the width the property was written with: the same 12 bytes are 3 elements
	   as u32 but 6 as u16. */
	return device_property_read_u32_array(dev, propname, NULL, 0);
}
static inline int device_property_count_u64(struct device *dev, const char *propname)
{
	return device_property_read_u64_array(dev, propname, NULL, 0);
}
static inline bool fwnode_property_read_bool(const struct fwnode_handle *fwnode, const char *propname)
{
	/* Same presence rule as device_property_read_bool, for callers that hold a node and not a
	   device. */
	return fwnode_property_present(fwnode, propname);
}
static inline int fwnode_property_read_u8(const struct fwnode_handle *fwnode, const char *propname, u8 *val)
{
	/* val must have room for one element; the fixed length of 1 keeps the request to that. */
	return fwnode_property_read_u8_array(fwnode, propname, val, 1);
}
static inline int fwnode_property_read_u16(const struct fwnode_handle *fwnode, const char *propname, u16 *val)
{
	return fwnode_property_read_u16_array(fwnode, propname, val, 1);
}
static inline int fwnode_property_read_u32(const struct fwnode_handle *fwnode, const char *propname, u32 *val)
{
	return fwnode_property_read_u32_array(fwnode, propname, val, 1);
}
static inline int fwnode_property_read_u64(const struct fwnode_handle *fwnode, const char *propname, u64 *val)
{
	return fwnode_property_read_u64_array(fwnode, propname, val, 1);
}
static inline int fwnode_property_count_u8(const struct fwnode_handle *fwnode, const char *propname)
{
	/* The same NULL and 0 query as in the device family. Call it first to size a buffer, then pass
	   that buffer and the count to the array reader, after ruling out a negative result. */
	return fwnode_property_read_u8_array(fwnode, propname, NULL, 0);
}
static inline int fwnode_property_count_u16(const struct fwnode_handle *fwnode, const char *propname)
{
	return fwnode_property_read_u16_array(fwnode, propname, NULL, 0);
}
static inline int fwnode_property_count_u32(const struct fwnode_handle *fwnode, const char *propname)
{
	return fwnode_property_read_u32_array(fwnode, propname, NULL, 0);
}
static inline int fwnode_property_count_u64(const struct fwnode_handle *fwnode, const char *propname)
{
	return fwnode_property_read_u64_array(fwnode, propname, NULL, 0);
}

#endif
