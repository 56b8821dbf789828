// PLACEHOLDER for the boot-time split reservation, until the core-services work that owns it
// lands (it deletes this file). Records come from the slab with an atomic allocation, as
// the early caller needs; a failed allocation leaves that piece unreserved.
#include <ombri/ioport.h>
#include <ombri/slab.h>

void reserve_region_with_split(struct resource *root, resource_size_t start, resource_size_t end, const char *name)
{
	if (start < root->start)
		start = root->start;
	if (end > root->end)
		end = root->end;
	while (start <= end) {
		struct resource *res = (struct resource *)kzalloc(sizeof(*res), GFP_ATOMIC);
		if (!res)
			return;
		res->name = name;
		res->start = start;
		res->end = end;
		res->flags = IORESOURCE_MEM | IORESOURCE_BUSY;
		// The conflict is the first child in address order that overlaps: the gap before
		// it is free, the rest is tried again after it.
		struct resource *conflict = request_resource_conflict(root, res);
		if (!conflict)
			return;
		if (conflict->start > start) {
			res->end = conflict->start - 1;
			request_resource(root, res);
		} else {
			kfree(res);
		}
		if (conflict->end >= end)
			return;
		start = conflict->end + 1;
	}
}
