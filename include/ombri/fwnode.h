/* Firmware-node handles: the bus-neutral face of a firmware description (a device-tree
 * node) through which the generic device-property layer reads it. */
#ifndef OMBRI_FWNODE_H
#define OMBRI_FWNODE_H

#include <ombri/types.h>

/* A handle pairs a node with an operations table, and generic code reads properties, walks parents
   and children, and follows references or graph endpoints by calling through that table. Results
   come back as further handles or in the small argument and endpoint structures, so callers need
   not know the firmware format. */
struct device;
struct fwnode_operations;

struct fwnode_handle {
	/* A null test alone does not end a walk here: the error pointer is non-null and must not be
	   dereferenced. */
	struct fwnode_handle *secondary; /* a second description of the same device, or ERR_PTR(-ENODEV) */
	const struct fwnode_operations *ops;
	struct device *dev;	/* the device created for this node, when there is one */
};

#define NR_FWNODE_REFERENCE_ARGS 8

struct fwnode_reference_args {
	struct fwnode_handle *fwnode;
	unsigned int nargs;
	/* Only the first nargs entries carry meaning, and nargs must not exceed 8 or a reader runs
	   past the array. */
	u64 args[NR_FWNODE_REFERENCE_ARGS];
};

struct fwnode_endpoint {
	unsigned int port;
	unsigned int id;
	const struct fwnode_handle *local_fwnode;
};

struct fwnode_operations {
	struct fwnode_handle *(*get)(struct fwnode_handle *fwnode);
	void (*put)(struct fwnode_handle *fwnode);
	bool (*device_is_available)(const struct fwnode_handle *fwnode);
	const void *(*device_get_match_data)(const struct fwnode_handle *fwnode, const struct device *dev);
	bool (*property_present)(const struct fwnode_handle *fwnode, const char *propname);
	/* elem_size gives the width of each element behind the untyped val: reading 3 values of size 4
	   needs 12 bytes there. */
	int (*property_read_int_array)(const struct fwnode_handle *fwnode, const char *propname,
				       unsigned int elem_size, void *val, size_t nval);
	/* Stores pointers in val, not characters, so the caller supplies no text buffers. */
	int (*property_read_string_array)(const struct fwnode_handle *fwnode, const char *propname,
					  const char **val, size_t nval);
	struct fwnode_handle *(*get_parent)(const struct fwnode_handle *fwnode);
	/* The caller carries the position: the previous child goes in and the next one comes out. */
	struct fwnode_handle *(*get_next_child_node)(const struct fwnode_handle *fwnode,
						    struct fwnode_handle *child);
	struct fwnode_handle *(*get_named_child_node)(const struct fwnode_handle *fwnode, const char *name);
	int (*get_reference_args)(const struct fwnode_handle *fwnode, const char *prop, const char *nargs_prop,
				  unsigned int nargs, unsigned int index, struct fwnode_reference_args *args);
	struct fwnode_handle *(*graph_get_next_endpoint)(const struct fwnode_handle *fwnode,
							struct fwnode_handle *prev);
	struct fwnode_handle *(*graph_get_remote_endpoint)(const struct fwnode_handle *fwnode);
	struct fwnode_handle *(*graph_get_port_parent)(struct fwnode_handle *fwnode);
	int (*graph_parse_endpoint)(const struct fwnode_handle *fwnode, struct fwnode_endpoint *endpoint);
	int (*add_links)(const struct fwnode_handle *fwnode, struct device *dev);
};

#endif
