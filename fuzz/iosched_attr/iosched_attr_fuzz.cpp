// Writes to the deadline scheduler's tunables as a user writes them into "iosched": the
// first byte picks the file, the rest is the text. Every store takes the whole text, and
// what each file shows afterwards is one number and a newline within the file's bounds:
// expiry times and the batch never negative, front merges 0 or 1.
#include <cstdlib>
#include <cstring>

#include "fuzz_kernel.h"

#include <ombri/blk-mq.h>
#include <ombri/blkdev.h>
#include <ombri/elevator.h>
#include <ombri/errno.h>
#include <ombri/slab.h>

#include "../../block/blk-mq.h"

namespace {

struct request_queue *queue;
struct elevator_queue *eq;
// A type registered after mq-deadline: the registry's previous entry is mq-deadline.
struct elevator_type probe;
unsigned nr_attrs;

long shown(struct elv_fs_entry *attr)
{
	static char page[4096];
	ssize_t n = attr->show(eq, page);
	FUZZ_CHECK(n > 1 && n < 16 && page[n - 1] == '\n');
	page[n] = 0;
	return strtol(page, nullptr, 10);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::boot_slab();
	fuzz::quiet_console();
	FUZZ_CHECK(deadline_init() == 0);
	probe.elevator_name = "probe";
	FUZZ_CHECK(elv_register(&probe) == 0);
	struct elevator_type *dd = container_of(probe.list.prev, struct elevator_type, list);
	FUZZ_CHECK(!strcmp(dd->elevator_name, "mq-deadline"));
	queue = (struct request_queue *)kzalloc(sizeof(*queue), GFP_KERNEL);
	queue->node = -1;
	FUZZ_CHECK(dd->ops.init_sched(queue, dd) == 0);
	eq = queue->elevator;
	while (eq->type->elevator_attrs[nr_attrs].attr.name)
		nr_attrs++;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 8192)
		return -1;
	struct elv_fs_entry *attr = &eq->type->elevator_attrs[data[0] % nr_attrs];
	fuzz::heap_watch watch;
	{
		fuzz::text_input text(data + 1, size - 1);
		ssize_t ret = attr->store(eq, text.str(), text.len());
		FUZZ_CHECK_MSG(ret == (ssize_t)text.len(), "%s: %zd", attr->attr.name, ret);
	}
	long v = shown(attr);
	const char *name = attr->attr.name;
	if (!strcmp(name, "front_merges"))
		FUZZ_CHECK(v == 0 || v == 1);
	else if (strcmp(name, "writes_starved"))
		FUZZ_CHECK(v >= 0);
	watch.check();
	return 0;
}
