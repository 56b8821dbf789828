/* Device connections: a link between two devices described by firmware (graph endpoints or
 * named references) or by a table registered at run time, and the look-ups that find the
 * peer through a matcher of the caller's. */
#ifndef OMBRI_DEVCON_H
#define OMBRI_DEVCON_H

#include <ombri/fwnode.h>
#include <ombri/list.h>

struct device;

struct device_connection {
	struct fwnode_handle *fwnode;
	const char *endpoint[2];
	const char *id;
	struct list_head list;
};

/* Returns NULL to go on searching, anything else (an object or an error pointer) to stop
 * with it; ep is the other device's index in endpoint[], or -1 for a firmware description. */
typedef void *(*devcon_match_fn_t)(struct device_connection *con, int ep, void *data);

__BEGIN_DECLS
void *fwnode_connection_find_match(struct fwnode_handle *fwnode, const char *con_id, void *data,
				   devcon_match_fn_t match);
void *device_connection_find_match(struct device *dev, const char *con_id, void *data, devcon_match_fn_t match);
struct device *device_connection_find(struct device *dev, const char *con_id);
void device_connection_add(struct device_connection *con);
void device_connection_remove(struct device_connection *con);
__END_DECLS

static inline void device_connections_add(struct device_connection *cons)
{
	for (struct device_connection *c = cons; c->endpoint[0]; c++)
		device_connection_add(c);
}

static inline void device_connections_remove(struct device_connection *cons)
{
	for (struct device_connection *c = cons; c->endpoint[0]; c++)
		device_connection_remove(c);
}

#endif
