/* The input core's interface for handlers of input devices: a handler names the devices it
 * wants, connects a handle to each, sees every event (a filter first, which may swallow
 * it) and may inject events of its own.
 *
 * PLACEHOLDER until the input core lands (it replaces this header and deletes
 * drivers/input/input_placeholder.cpp): handlers and devices meet on two lists, events
 * pass the open handles in order, and no driver registers a device yet. */
#ifndef OMBRI_INPUT_H
#define OMBRI_INPUT_H

#include <ombri/bitops.h>
#include <ombri/list.h>
#include <ombri/spinlock.h>
#include <ombri/types.h>
#include <uapi/ombri/input-event-codes.h>

struct input_dev {
	const char *name;
	unsigned long evbit[BITS_TO_LONGS(EV_CNT)];
	unsigned long keybit[BITS_TO_LONGS(KEY_CNT)];
	unsigned long key[BITS_TO_LONGS(KEY_CNT)]; /* keys down */
	spinlock_t event_lock;
	struct list_head h_list;
	struct list_head node;
};

#define INPUT_DEVICE_ID_MATCH_EVBIT 0x0010
#define INPUT_DEVICE_ID_MATCH_KEYBIT 0x0020

struct input_device_id {
	unsigned long flags;
	unsigned long evbit[BITS_TO_LONGS(EV_CNT)];
	unsigned long keybit[BITS_TO_LONGS(KEY_CNT)];
};

struct input_handle;

struct input_handler {
	void *private_;
	void (*event)(struct input_handle *handle, unsigned int type, unsigned int code, int value);
	bool (*filter)(struct input_handle *handle, unsigned int type, unsigned int code, int value);
	int (*connect)(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *id);
	void (*disconnect)(struct input_handle *handle);
	const char *name;
	const struct input_device_id *id_table; /* ends with an entry of no flags */
	struct list_head h_list;
	struct list_head node;
};

struct input_handle {
	void *private_;
	int open;
	const char *name;
	struct input_dev *dev;
	struct input_handler *handler;
	struct list_head d_node;
	struct list_head h_node;
};

__BEGIN_DECLS
int input_register_handler(struct input_handler *handler);
void input_unregister_handler(struct input_handler *handler);
int input_register_handle(struct input_handle *handle);
void input_unregister_handle(struct input_handle *handle);
int input_open_device(struct input_handle *handle);
void input_close_device(struct input_handle *handle);
int input_register_device(struct input_dev *dev);
void input_unregister_device(struct input_dev *dev);
void input_event(struct input_dev *dev, unsigned int type, unsigned int code, int value);
void input_inject_event(struct input_handle *handle, unsigned int type, unsigned int code, int value);
__END_DECLS

#endif
