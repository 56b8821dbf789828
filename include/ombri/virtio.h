/* The virtio bus: devices made by a transport, drivers matched by device and vendor id, and
 * the status and feature handshake of the virtio standard around probe, removal, suspend and
 * resume. The rings that carry the data are <ombri/virtio_ring.h>. */
#ifndef OMBRI_VIRTIO_H
#define OMBRI_VIRTIO_H

#include <ombri/device.h>
#include <ombri/spinlock.h>
#include <ombri/types.h>
#include <ombri/virtio_ring.h>

#define VIRTIO_DEV_ANY_ID 0xffffffff

struct virtio_device_id {
	u32 device;
	u32 vendor;
};

struct virtio_config_ops;
struct vringh_config_ops;

struct virtio_device {
	int index;
	bool failed;
	bool config_enabled;
	bool config_change_pending;
	spinlock_t config_lock;
	struct device dev;
	struct virtio_device_id id;
	const struct virtio_config_ops *config;
	const struct vringh_config_ops *vringh_config;
	struct list_head vqs;
	u64 features;
	void *priv;
};

struct virtio_driver {
	struct device_driver driver;
	const struct virtio_device_id *id_table;
	const unsigned int *feature_table;
	unsigned int feature_table_size;
	const unsigned int *feature_table_legacy;
	unsigned int feature_table_size_legacy;
	int (*validate)(struct virtio_device *dev);
	int (*probe)(struct virtio_device *dev);
	void (*scan)(struct virtio_device *dev);
	void (*remove)(struct virtio_device *dev);
	void (*config_changed)(struct virtio_device *dev);
	int (*freeze)(struct virtio_device *dev);
	int (*restore)(struct virtio_device *dev);
};

static inline struct virtio_device *dev_to_virtio(struct device *dev)
{
	return container_of(dev, struct virtio_device, dev);
}
static inline struct virtio_driver *drv_to_virtio(struct device_driver *drv)
{
	return container_of(drv, struct virtio_driver, driver);
}

__BEGIN_DECLS
int register_virtio_driver(struct virtio_driver *drv);
void unregister_virtio_driver(struct virtio_driver *drv);
int register_virtio_device(struct virtio_device *dev);
void unregister_virtio_device(struct virtio_device *dev);
void virtio_add_status(struct virtio_device *dev, unsigned int status);
void virtio_config_changed(struct virtio_device *dev);
void virtio_config_disable(struct virtio_device *dev);
void virtio_config_enable(struct virtio_device *dev);
int virtio_device_freeze(struct virtio_device *dev);
int virtio_device_restore(struct virtio_device *dev);
/* The bus's start-up step (core level); a failure stops the system. */
int virtio_init(void);
__END_DECLS

#endif
