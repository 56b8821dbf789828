// The "xdp" trace events: each one fired with known arguments into a test ring reads back as
// its trace line, with actions and memory types by name, and its fields sit at the offsets
// user space reads them at.
#include <regex>
#include <string>
#include <vector>

#include "bpf_call.h"
#include "../../../kernel/trace/tests/trace_ring_lines.h"
#include "../../../net/core/tests/trace_formats.h"

#include <trace/events/xdp.h>

// Checks the xdp and memory-model trace events from the record layout up to the printed text. The
// field table is compared with the events first; then a recorder is opened on all twelve of them
// and each is fired once with small known numbers. The lines come back in firing order and pass
// through unhashed before the comparison, because pointer values differ from run to run. Several
// events share the same device, program, map and allocator objects, so their ids must be set
// before the events that print them.
extern "C" struct trace_event_call event_xdp_exception, event_xdp_bulk_tx, event_xdp_redirect, event_xdp_redirect_err,
	event_xdp_redirect_map, event_xdp_redirect_map_err, event_xdp_cpumap_kthread, event_xdp_cpumap_enqueue,
	event_xdp_devmap_xmit, event_mem_disconnect, event_mem_connect, event_mem_return_failed;

namespace {

using trace_formats::field_row;

// Each row holds the event, field name, C type, byte offset in the record, size and signedness: 1
// on the int rows, 0 on the unsigned and pointer rows. The lowest offset is 8 because the common
// trace header comes first. In mem_connect the pointer rxq fills bytes 32 to 39, so ifindex
// follows at 40.
const field_row fields[] = {
	{&event_xdp_exception, "prog_id", "int", 8, 4, 1},
	{&event_xdp_exception, "act", "u32", 12, 4, 0},
	{&event_xdp_exception, "ifindex", "int", 16, 4, 1},
	{&event_xdp_bulk_tx, "ifindex", "int", 8, 4, 1},
	{&event_xdp_bulk_tx, "err", "int", 24, 4, 1},
	{&event_xdp_redirect, "err", "int", 20, 4, 1},
	{&event_xdp_redirect, "to_ifindex", "int", 24, 4, 1},
	{&event_xdp_redirect, "map_id", "u32", 28, 4, 0},
	{&event_xdp_redirect_map, "map_index", "int", 32, 4, 1},
	{&event_xdp_redirect_map_err, "map_index", "int", 32, 4, 1},
	{&event_xdp_cpumap_kthread, "drops", "unsigned int", 20, 4, 0},
	{&event_xdp_cpumap_kthread, "sched", "int", 28, 4, 1},
	{&event_xdp_cpumap_enqueue, "to_cpu", "int", 28, 4, 1},
	{&event_xdp_devmap_xmit, "map_index", "u32", 16, 4, 0},
	{&event_xdp_devmap_xmit, "err", "int", 36, 4, 1},
	{&event_mem_disconnect, "xa", "const struct xdp_mem_allocator *", 8, 8, 0},
	{&event_mem_disconnect, "mem_id", "u32", 16, 4, 0},
	{&event_mem_disconnect, "allocator", "const void *", 24, 8, 0},
	{&event_mem_connect, "rxq", "const struct xdp_rxq_info *", 32, 8, 0},
	{&event_mem_connect, "ifindex", "int", 40, 4, 1},
	{&event_mem_return_failed, "page", "const struct page *", 8, 8, 0},
	{&event_mem_return_failed, "mem_type", "u32", 20, 4, 0},
};

// Pointers print hashed: the lines are compared with them replaced.
std::string unhashed(std::string line)
{
	// Matches eight or more characters after a space or '=', drawn from hex digits and the
	// characters of the (____ptrval____) placeholder. The minimum of eight leaves short numbers
	// such as ifindex=2 alone, and upper-case names such as REDIRECT cannot match.
	static const std::regex ptr("([= ])[0-9a-f()_ptrval]{8,}");
	// $1 puts the separator back, so allocator=00000000a1b2c3d4 becomes allocator=P.
	return std::regex_replace(line, ptr, "$1P");
}

TEST(XdpTrace, EventsReadBackAsTheirLines)
{
	bpf_call_test::with_bpf([](bpf_call_test::bpf_call &) {
		trace_formats::expect_fields(fields);
		EXPECT_STREQ(event_xdp_exception.class_->system, "xdp");
		EXPECT_STREQ(event_xdp_exception.print_fmt,
			     "\"prog_id=%d action=%s ifindex=%d\", REC->prog_id, __print_symbolic(REC->act, "
			     "{XDP_ABORTED, \"ABORTED\"}, {XDP_DROP, \"DROP\"}, {XDP_PASS, \"PASS\"}, {XDP_TX, \"TX\"}, "
			     "{XDP_REDIRECT, \"REDIRECT\"}), REC->ifindex");
		struct trace_event_call *all[] = {&event_xdp_exception, &event_xdp_bulk_tx, &event_xdp_redirect,
						  &event_xdp_redirect_err, &event_xdp_redirect_map, &event_xdp_redirect_map_err,
						  &event_xdp_cpumap_kthread, &event_xdp_cpumap_enqueue, &event_xdp_devmap_xmit,
						  &event_mem_disconnect, &event_mem_connect, &event_mem_return_failed};
		for (auto *call : all)
			trace_formats::ready(call);
		// The recorder has to exist before the first event is fired; its list names the same
		// twelve events as the array above.
		trace_test::event_recorder rec({&event_xdp_exception, &event_xdp_bulk_tx, &event_xdp_redirect,
						&event_xdp_redirect_err, &event_xdp_redirect_map, &event_xdp_redirect_map_err,
						&event_xdp_cpumap_kthread, &event_xdp_cpumap_enqueue, &event_xdp_devmap_xmit,
						&event_mem_disconnect, &event_mem_connect, &event_mem_return_failed});
		// Static storage starts zeroed, so the test sets just the fields that the expected lines
		// show.
		static struct net_device dev, to;
		dev.ifindex = 2;
		to.ifindex = 5;
		static struct bpf_prog_aux aux;
		static struct bpf_prog prog;
		prog.aux = &aux;
		aux.id = 3;
		static struct bpf_map map;
		map.id = 7;
		trace_xdp_exception(&dev, &prog, XDP_ABORTED);
		trace_xdp_bulk_tx(&dev, 4, 1, -6);
		trace_xdp_redirect(&dev, &prog, 5, 0, &map, 1);
		// A redirect without a map: the pointer is null, and the expected line has no map fields.
		trace_xdp_redirect_err(&dev, &prog, 5, -22, nullptr, 0);
		trace_xdp_redirect_map(&dev, &prog, 5, 0, &map, 1);
		trace_xdp_redirect_map_err(&dev, &prog, 5, -6, &map, 9);
		trace_xdp_cpumap_kthread(7, 10, 2, 1);
		trace_xdp_cpumap_enqueue(7, 8, 0, 3);
		trace_xdp_devmap_xmit(&map, 4, 6, 2, &dev, &to, 0);
		// Type and id are set before the connect and disconnect events, which print them as
		// PAGE_POOL and 11.
		static struct xdp_mem_allocator xa;
		xa.mem.id = 11;
		xa.mem.type = MEM_TYPE_PAGE_POOL;
		xa.allocator = &map;
		static struct xdp_rxq_info rxq;
		rxq.dev = &dev;
		trace_mem_disconnect(&xa);
		trace_mem_connect(&xa, &rxq);
		struct xdp_mem_info mem = {MEM_TYPE_ZERO_COPY, 12};
		// The page is shown only as a pointer, so the address of xa stands in for one and reads
		// back as P.
		trace_mem_return_failed(&mem, (const struct page *)&xa);
		std::vector<std::string> lines;
		for (auto &l : rec.lines())
			lines.push_back(unhashed(l));
		char cpu[16];
		// The two cpumap lines name the CPU they ran on, which is known only at run time.
		snprintf(cpu, sizeof(cpu), "cpu=%d", (int)smp_processor_id());
		EXPECT_EQ(lines, (std::vector<std::string>{
			"xdp_exception: prog_id=3 action=ABORTED ifindex=2\n",
			"xdp_bulk_tx: ifindex=2 action=TX sent=4 drops=1 err=-6\n",
			"xdp_redirect: prog_id=3 action=REDIRECT ifindex=2 to_ifindex=5 err=0\n",
			"xdp_redirect_err: prog_id=3 action=REDIRECT ifindex=2 to_ifindex=5 err=-22\n",
			"xdp_redirect_map: prog_id=3 action=REDIRECT ifindex=2 to_ifindex=5 err=0 map_id=7 map_index=1\n",
			"xdp_redirect_map_err: prog_id=3 action=REDIRECT ifindex=2 to_ifindex=5 err=-6 map_id=7 map_index=9\n",
			std::string("xdp_cpumap_kthread: kthread ") + cpu + " map_id=7 action=REDIRECT processed=10 drops=2 sched=1\n",
			std::string("xdp_cpumap_enqueue: enqueue ") + cpu + " map_id=7 action=REDIRECT processed=8 drops=0 to_cpu=3\n",
			"xdp_devmap_xmit: ndo_xdp_xmit map_id=7 map_index=4 action=REDIRECT sent=6 drops=2 from_ifindex=2 "
			"to_ifindex=5 err=0\n",
			"mem_disconnect: mem_id=11 mem_type=PAGE_POOL allocator=P\n",
			"mem_connect: mem_id=11 mem_type=PAGE_POOL allocator=P ifindex=2\n",
			"mem_return_failed: mem_id=12 mem_type=ZERO_COPY page=P\n",
		}));
	});
}

} // namespace
