// PLACEHOLDER until a System Trace Macrocell driver lands: this board has none, so the
// message is dropped. The capture hook lets tests see what would have been sent.
#include <ombri/stm.h>
#include <ombri/errno.h>

int stm_trace(u32 flags, u32 entity_id, u32 proto_id, const void *data, u32 size)
{
	if (stm_capture)
		stm_capture(flags, entity_id, data, size);
	return -ENODEV;
}
