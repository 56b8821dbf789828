// PLACEHOLDER for the input core (see <ombri/input.h>), which deletes this file: devices
// and handlers meet on two lists under one mutex; an event updates the device's key state
// and passes its open handles, filters before the rest, until a filter swallows it.
#include <ombri/errno.h>
#include <ombri/input.h>
#include <ombri/mutex.h>

namespace {

DEFINE_MUTEX(input_mutex);
LIST_HEAD(input_dev_list);
LIST_HEAD(input_handler_list);

bool bits_within(const unsigned long *want, const unsigned long *have, unsigned int nbits)
{
	for (unsigned int i = 0; i < BITS_TO_LONGS(nbits); i++)
		if (want[i] & ~have[i])
			return false;
	return true;
}

const struct input_device_id *input_match(struct input_handler *handler, struct input_dev *dev)
{
	for (const struct input_device_id *id = handler->id_table; id && id->flags; id++) {
		if ((id->flags & INPUT_DEVICE_ID_MATCH_EVBIT) && !bits_within(id->evbit, dev->evbit, EV_CNT))
			continue;
		if ((id->flags & INPUT_DEVICE_ID_MATCH_KEYBIT) && !bits_within(id->keybit, dev->keybit, KEY_CNT))
			continue;
		return id;
	}
	return nullptr;
}

void input_attach(struct input_handler *handler, struct input_dev *dev)
{
	const struct input_device_id *id = input_match(handler, dev);
	if (id)
		handler->connect(handler, dev, id);
}

// Caller holds the device's event lock.
void input_pass_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
	if (type == EV_KEY && code < KEY_CNT && value != 2) {
		if (value)
			__set_bit(code, dev->key);
		else
			__clear_bit(code, dev->key);
	}
	struct input_handle *handle;
	list_for_each_entry(handle, &dev->h_list, d_node) {
		if (!handle->open)
			continue;
		struct input_handler *handler = handle->handler;
		if (handler->filter) {
			if (handler->filter(handle, type, code, value))
				return;
		} else if (handler->event) {
			handler->event(handle, type, code, value);
		}
	}
}

} // namespace

int input_register_handler(struct input_handler *handler)
{
	INIT_LIST_HEAD(&handler->h_list);
	mutex_lock(&input_mutex);
	list_add_tail(&handler->node, &input_handler_list);
	struct input_dev *dev;
	list_for_each_entry(dev, &input_dev_list, node)
		input_attach(handler, dev);
	mutex_unlock(&input_mutex);
	return 0;
}

void input_unregister_handler(struct input_handler *handler)
{
	mutex_lock(&input_mutex);
	struct input_handle *handle, *next;
	list_for_each_entry_safe(handle, next, &handler->h_list, h_node)
		handler->disconnect(handle);
	list_del(&handler->node);
	mutex_unlock(&input_mutex);
}

// Filters see events first, so their handles go to the front.
int input_register_handle(struct input_handle *handle)
{
	struct input_dev *dev = handle->dev;
	unsigned long flags;
	spin_lock_irqsave(&dev->event_lock, flags);
	if (handle->handler->filter)
		list_add(&handle->d_node, &dev->h_list);
	else
		list_add_tail(&handle->d_node, &dev->h_list);
	spin_unlock_irqrestore(&dev->event_lock, flags);
	list_add_tail(&handle->h_node, &handle->handler->h_list);
	return 0;
}

void input_unregister_handle(struct input_handle *handle)
{
	unsigned long flags;
	list_del(&handle->h_node);
	spin_lock_irqsave(&handle->dev->event_lock, flags);
	list_del(&handle->d_node);
	spin_unlock_irqrestore(&handle->dev->event_lock, flags);
}

int input_open_device(struct input_handle *handle)
{
	handle->open++;
	return 0;
}

void input_close_device(struct input_handle *handle) { handle->open--; }

int input_register_device(struct input_dev *dev)
{
	spin_lock_init(&dev->event_lock);
	INIT_LIST_HEAD(&dev->h_list);
	mutex_lock(&input_mutex);
	list_add_tail(&dev->node, &input_dev_list);
	struct input_handler *handler;
	list_for_each_entry(handler, &input_handler_list, node)
		input_attach(handler, dev);
	mutex_unlock(&input_mutex);
	return 0;
}

void input_unregister_device(struct input_dev *dev)
{
	mutex_lock(&input_mutex);
	struct input_handle *handle, *next;
	list_for_each_entry_safe(handle, next, &dev->h_list, d_node)
		handle->handler->disconnect(handle);
	list_del(&dev->node);
	mutex_unlock(&input_mutex);
}

void input_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->event_lock, flags);
	input_pass_event(dev, type, code, value);
	spin_unlock_irqrestore(&dev->event_lock, flags);
}

void input_inject_event(struct input_handle *handle, unsigned int type, unsigned int code, int value)
{
	input_event(handle->dev, type, code, value);
}
