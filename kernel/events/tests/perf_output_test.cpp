// Reads, ioctls, the record buffer and its control page, overflow and throttling, kernel
// counters and their sharing, on the host.
#include "perf_fixture.h"
#include "../../../mm/tests/mmap_fixture.h"

#include <vector>

#include <ombri/fdtable.h>
#include <ombri/fs.h>
#include <ombri/irq_work.h>
#include <ombri/mman.h>
#include <ombri/mm_struct.h>
#include <ombri/signal_struct.h>
#include <ombri/vmalloc.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/mman.h>
#include <uapi/asm/perf_regs.h>
#include <asm/ptrace.h>

// The time conversion test sets this frequency and puts the old value back.
extern "C" u32 arch_timer_freq_hz;

using namespace perf_test;

namespace {

// The attributes choose the PMU, so AuxAreas gets its AUX event from here as well. The caller owns
// the event and gives it back with perf_event_release_kernel.
struct perf_event *sw_counter(pmus &p, struct perf_event_attr a, int cpu = kCpu)
{
	struct perf_event *e = perf_event_create_kernel_counter(&a, cpu, nullptr, nullptr, nullptr);
	EXPECT_FALSE(IS_ERR(e));
	return e;
}

// Runs fn as a process with an address space of its own, of the 64-bit layout.
void with_own_mm(const std::function<void(struct mm_struct *)> &fn)
{
	struct mm_struct *mm = mm_alloc();
	ASSERT_NE(mm, nullptr);
	mm->task_size = mmap_test::kTask64;
	mm->mmap_base = 0x7000000000UL;
	mm->get_unmapped_area = arch_get_unmapped_area_topdown;
	// A kernel thread has no mm and runs on a borrowed active_mm, which must be put back
	// afterwards.
	struct mm_struct *lazy = current->active_mm;
	// Without this flag the task passes for an ordinary process, so user-space work such as
	// mapping files applies to it.
	current->flags &= ~PF_KTHREAD;
	current->mm = current->active_mm = mm;
	// A failed ASSERT inside fn returns from fn only, so the restoring steps below still run.
	fn(mm);
	current->mm = nullptr;
	current->active_mm = lazy;
	current->flags |= PF_KTHREAD;
	// Dropped last, when current no longer points at it, because this may free the address space
	// with all that fn left mapped.
	mmput(mm);
}

// Reserves size bytes and fills them with the byte b.
int write_record(struct perf_event *e, unsigned int size, u8 b = 0xab)
{
	struct perf_output_handle h;
	int err;
	{
		// The vector is allocated before preemption goes off and freed by the end of the block
		// after it is back on, since memory allocation may sleep.
		std::vector<u8> bytes(size, b);
		// From begin to end the writer works on state of the current CPU and must not move to
		// another.
		preempt_disable();
		err = perf_output_begin(&h, e, size);
		// A failed begin has reserved nothing, so there is nothing to copy or to end.
		if (!err) {
			perf_output_copy(&h, bytes.data(), size);
			perf_output_end(&h);
		}
		preempt_enable();
	}
	// The wake-ups the writer queued run as the CPU's next interrupt would run them.
	local_irq_disable();
	irq_work_run();
	local_irq_enable();
	return err;
}

TEST(PerfOutput, GroupReadLayout)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		struct perf_event_attr a = attr_of(p.hw);
		a.read_format = PERF_FORMAT_GROUP | PERF_FORMAT_ID;
		long leader = open_event(um, a, -1, kCpu);
		long s1 = open_event(um, a, -1, kCpu, (int)leader);
		long s2 = open_event(um, a, -1, kCpu, (int)leader);
		ASSERT_GE(s2, 0);
		advance(p.hw, kCpu, 0);
		// The counts are written directly so that each value in the read has a known place: 10, 20
		// and 30 in the order leader, first sibling, second sibling.
		local64_set(&event_of(leader)->count, 10);
		local64_set(&event_of(s1)->count, 20);
		local64_set(&event_of(s2)->count, 30);
		auto buf = um.alloc<u64>(16);
		// The count, then each member's value and id: 1 + 3 x 2 words.
		EXPECT_EQ(sys_read((unsigned int)leader, (char *)buf.u, 55), -ENOSPC);
		// The layout is 7 words, 56 bytes, so 55 was one byte too few. A larger buffer is fine,
		// and the return value is the bytes used and not those asked for.
		ASSERT_EQ(sys_read((unsigned int)leader, (char *)buf.u, 128), 56);
		u64 want[] = {3, 10, event_of(leader)->id, 20, event_of(s1)->id, 30, event_of(s2)->id};
		for (int i = 0; i < 7; i++)
			EXPECT_EQ(buf[i], want[i]) << i;
		auto id = um.alloc<u64>(1);
		EXPECT_EQ(sys_ioctl((unsigned int)s1, PERF_EVENT_IOC_ID, (unsigned long)id.u), 0);
		EXPECT_EQ(*id.k, event_of(s1)->id);
		close_fd(s2);
		close_fd(s1);
		close_fd(leader);
	});
}

TEST(PerfOutput, IoctlRefusals)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		struct perf_event_attr a = attr_of(p.hw);
		// A sampling event, since the period and refresh commands are refused on a counting one,
		// as the end of this test shows.
		a.sample_period = 1000;
		long fd = open_event(um, a, -1, kCpu);
		ASSERT_GE(fd, 0);
		auto v = um.alloc<u64>(1);
		*v.k = 0;
		EXPECT_EQ(sys_ioctl((unsigned int)fd, PERF_EVENT_IOC_PERIOD, (unsigned long)v.u), -EINVAL);
		*v.k = 1ULL << 63;
		EXPECT_EQ(sys_ioctl((unsigned int)fd, PERF_EVENT_IOC_PERIOD, (unsigned long)v.u), -EINVAL);
		*v.k = 500;
		// Both refused values lie just outside the accepted range: 0, and the first value with bit
		// 63 set.
		EXPECT_EQ(sys_ioctl((unsigned int)fd, PERF_EVENT_IOC_PERIOD, (unsigned long)v.u), 0);
		EXPECT_EQ(event_of(fd)->hw.sample_period, 500u);
		EXPECT_EQ(sys_ioctl((unsigned int)fd, 0x2499, 0), -ENOTTY);
		EXPECT_EQ(sys_ioctl((unsigned int)fd, PERF_EVENT_IOC_SET_BPF, 77), -EBADF) << "a closed descriptor";
		EXPECT_EQ(sys_ioctl((unsigned int)fd, PERF_EVENT_IOC_SET_BPF, (unsigned long)fd), -EINVAL)
			<< "no descriptor is a program yet";
		EXPECT_EQ(sys_ioctl((unsigned int)fd, PERF_EVENT_IOC_PAUSE_OUTPUT, 1), -EINVAL) << "no buffer";
		EXPECT_EQ(sys_ioctl((unsigned int)fd, PERF_EVENT_IOC_REFRESH, 1), 0);
		// REFRESH adds its argument to the number of overflows the event may still deliver, which
		// started at 0.
		EXPECT_EQ(atomic_read(&event_of(fd)->event_limit), 1);
		// The 32-bit entry names pointers with 4 bytes: commands 6, 7, 10 and 11 grow to 8.
		struct file *f = fget((unsigned int)fd);
		auto id = um.alloc<u64>(1);
		EXPECT_EQ(f->f_op->compat_ioctl(f, 0x80042407, (unsigned long)id.u), 0);
		EXPECT_EQ(*id.k, event_of(fd)->id);
		EXPECT_EQ(f->f_op->compat_ioctl(f, 0x80042408, 0), -ENOTTY) << "command 8 keeps its size";
		// Drops the reference fget took; the descriptor still holds its own until close_fd.
		fput(f);
		a.sample_period = 0;
		long counting = open_event(um, a, -1, kCpu);
		*v.k = 5;
		EXPECT_EQ(sys_ioctl((unsigned int)counting, PERF_EVENT_IOC_PERIOD, (unsigned long)v.u), -EINVAL);
		EXPECT_EQ(sys_ioctl((unsigned int)counting, PERF_EVENT_IOC_REFRESH, 1), -EINVAL);
		close_fd(counting);
		close_fd(fd);
	});
}

TEST(PerfOutput, AWriterStopsOneByteShortOfATailThatNeverMoves)
{
	with_perf([](cred_test::user_memory &, pmus &p) {
		struct perf_event *e = sw_counter(p, attr_of(p.sw));
		// One data page gives 4096 bytes, and the tail stays at 0 throughout.
		struct perf_buffer *rb = attach_buffer(e, 1);
		// 63 records of 64 bytes bring the head to 4032, which leaves 64 bytes to the end of the
		// page but only 63 that may be used. If the head could reach the tail again, a full buffer
		// would look like an empty one.
		for (int i = 0; i < 63; i++)
			ASSERT_EQ(write_record(e, 64), 0) << i;
		EXPECT_EQ(rb->control_page->data_head, 4032u);
		EXPECT_EQ(write_record(e, 63), 0) << "63 bytes left";
		EXPECT_EQ(rb->control_page->data_head, 4095u) << "one byte short of the tail";
		// Not even one byte fits now, and the refused write is counted as lost.
		EXPECT_EQ(write_record(e, 1), -ENOSPC);
		EXPECT_EQ(local64_read(&rb->lost_count), 1);
		perf_event_release_kernel(e);
	});
}

TEST(PerfOutput, LostRecordsAreReportedAheadOfTheNextOne)
{
	with_perf([](cred_test::user_memory &, pmus &p) {
		struct perf_event *e = sw_counter(p, attr_of(p.sw));
		struct perf_buffer *rb = attach_buffer(e, 1);
		// The first 63 writes fill 4032 bytes. The 64th would need all 4096, so it is the first
		// one lost; two more follow below.
		for (int i = 0; i < 64; i++)
			write_record(e, 64);
		EXPECT_EQ(local64_read(&rb->lost_count), 1);
		write_record(e, 64);
		write_record(e, 64);
		EXPECT_EQ(local64_read(&rb->lost_count), 3);
		// The reader takes everything.
		rb->control_page->data_tail = rb->control_page->data_head;
		// The head still stands at 4032, because lost writes do not move it. The next write adds
		// 24 + 16 bytes and ends at 4072, inside the same page.
		u64 head = rb->control_page->data_head;
		ASSERT_EQ(write_record(e, 16, 0x5a), 0);
		EXPECT_EQ(rb->control_page->data_head, head + 24 + 16) << "the LOST record goes with it";
		u8 *data = static_cast<u8 *>(rb->data_page[0]);
		struct perf_event_header hdr;
		memcpy(&hdr, data + (head & 4095), sizeof(hdr));
		EXPECT_EQ(hdr.type, (u32)PERF_RECORD_LOST);
		// 24 bytes: the 8-byte header, then the event's id and the number of lost records, 8 bytes
		// each.
		EXPECT_EQ(hdr.size, 24);
		u64 body[2];
		memcpy(body, data + ((head + 8) & 4095), 16);
		EXPECT_EQ(body[0], e->id);
		EXPECT_EQ(body[1], 3u);
		// The caller's own bytes start right behind the LOST record.
		EXPECT_EQ(data[(head + 24) & 4095], 0x5a);
		// Reporting the losses resets the count, so the same ones are not reported twice.
		EXPECT_EQ(local64_read(&rb->lost_count), 0);
		perf_event_release_kernel(e);
	});
}

TEST(PerfOutput, BackwardAndReadOnlyBuffers)
{
	with_perf([](cred_test::user_memory &, pmus &p) {
		struct perf_event_attr a = attr_of(p.sw);
		a.write_backward = 1;
		struct perf_event *e = sw_counter(p, a);
		// The last argument makes the buffer one the reader maps without write access.
		struct perf_buffer *rb = attach_buffer(e, 2, false);
		for (int i = 0; i < 3; i++)
			ASSERT_EQ(write_record(e, 40), 0);
		// Three records of 40 bytes make 120; a backward writer counts down from 0, so the head is
		// -120 as an unsigned value.
		EXPECT_EQ(rb->control_page->data_head, (u64)-120) << "the negated byte count";
		// A read-only mapping overwrites: the reader's tail does not hold it back.
		for (int i = 0; i < 300; i++)
			ASSERT_EQ(write_record(e, 40), 0);
		perf_event_release_kernel(e);
		struct perf_event *none = sw_counter(p, attr_of(p.sw));
		struct perf_buffer *empty = attach_buffer(none, 0);
		EXPECT_EQ(write_record(none, 8), -ENOSPC);
		EXPECT_EQ(local64_read(&empty->lost_count), 0) << "no data pages: nothing counted";
		perf_event_release_kernel(none);
	});
}

TEST(PerfOutput, AuxAreas)
{
	with_perf([](cred_test::user_memory &, pmus &p) {
		struct perf_event *e = sw_counter(p, attr_of(p.aux));
		struct perf_buffer *rb = attach_buffer(e, 1);
		EXPECT_EQ(perf_rb_alloc_aux(rb, e, 2, 1, 0, RING_BUFFER_WRITABLE), -EINVAL) << "one writable page";
		EXPECT_EQ(perf_rb_alloc_aux(rb, e, 2, 2, 0, RING_BUFFER_WRITABLE), 0);
		// Two pages are 8192 bytes, so the step is one page.
		EXPECT_EQ(rb->aux_step, 4096) << "half the area";
		struct perf_output_handle h;
		EXPECT_EQ(perf_aux_output_begin(&h, e), nullptr) << "not mapped";
		// Stands for a user mapping of the AUX area; without one, begin hands out nothing, as the
		// line before shows.
		atomic_set(&rb->aux_map_count, 1);
		EXPECT_NE(perf_aux_output_begin(&h, e), nullptr);
		// One byte of the 8192 stays free here too, so that full and empty can be told apart.
		EXPECT_EQ(h.size, 8191u);
		// Ending with 100 bytes moves aux_head by just that much, whatever size begin had offered.
		perf_aux_output_end(&h, 100);
		EXPECT_EQ(rb->control_page->aux_head, 100u);
		atomic_set(&rb->aux_map_count, 0);
		perf_rb_put_aux(rb);
		struct perf_event *plain = sw_counter(p, attr_of(p.sw));
		struct perf_buffer *rb2 = attach_buffer(plain, 1);
		EXPECT_EQ(perf_rb_alloc_aux(rb2, plain, 2, 2, 0, RING_BUFFER_WRITABLE), -EOPNOTSUPP);
		perf_event_release_kernel(plain);
		perf_event_release_kernel(e);
	});
}

TEST(PerfOutput, AddressFilters)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		// The event is bound to a CPU and not to a task, so there is no single address space in
		// which a file range could be looked up. Plain addresses need none.
		long fd = open_event(um, attr_of(p.aux), -1, kCpu);
		ASSERT_GE(fd, 0);
		struct {
			const char *filter;
			long want;
		} cases[] = {
			{"filter 0/256@/bin/sh", -EOPNOTSUPP}, // a file range on a CPU-wide event
			{"stop 0x1000", 0},
			{"start 0x1000/0x100,stop 0x2000", 0},
			{"start", -EINVAL},          // an action without a source
			{"0x1000", -EINVAL},         // a source without an action
			{"filter 0x1000", -EINVAL},  // a filter of size 0
			{"start 1 stop 2 start 3", -EINVAL}, // more than the PMU's two
			{"jump 0x1000", -EINVAL},
		};
		// All strings go to the same open event, so the accepted ones also show that a new filter
		// can replace an earlier one. Both a comma and a space separate filters.
		for (auto &c : cases) {
			SCOPED_TRACE(c.filter);
			auto s = um.str(c.filter);
			EXPECT_EQ(sys_ioctl((unsigned int)fd, PERF_EVENT_IOC_SET_FILTER, (unsigned long)s.u), c.want);
		}
		close_fd(fd);
		// The string is one that the AUX PMU accepted above, so the refusal must come from the
		// PMU.
		fd = open_event(um, attr_of(p.hw), -1, kCpu);
		auto s = um.str("stop 0x1000");
		EXPECT_EQ(sys_ioctl((unsigned int)fd, PERF_EVENT_IOC_SET_FILTER, (unsigned long)s.u), -EINVAL)
			<< "a PMU without address filters";
		close_fd(fd);
	});
}

// File filters take the addresses at which the task maps their part of the file: when
// set, at every executable mapping, and nothing after exec; each change restarts the event
// so that its PMU reads the new ranges.
TEST(PerfOutput, FileFiltersFollowTheTasksMappings)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		struct file *file = filp_open("/perf_filtered", O_CREAT | O_RDWR, 0755);
		ASSERT_FALSE(IS_ERR(file));
		// Four pages, so that file offsets up to 0x3fff used by the filters and mappings really
		// exist.
		std::vector<u8> bytes(0x4000, 0xd4);
		loff_t pos = 0;
		ASSERT_EQ(kernel_write(file, bytes.data(), bytes.size(), &pos), 0x4000);
		// The writer's reference is released right here and not put off, before the file is opened
		// again read-only.
		__fput_sync(file);

		with_own_mm([&](struct mm_struct *mm) {
			struct file *mapped = filp_open("/perf_filtered", O_RDONLY, 0);
			ASSERT_FALSE(IS_ERR(mapped));
			long file_fd = get_unused_fd_flags(0);
			ASSERT_GE(file_fd, 0);
			// Passes the file reference to the descriptor, so closing file_fd gives it back.
			fd_install((unsigned int)file_fd, mapped);

			long fd = open_event(um, attr_of(p.aux), 0, -1);
			ASSERT_GE(fd, 0);
			struct perf_event *e = event_of(fd);
			// The event must be running, as the test counts how often its PMU is started again.
			ASSERT_EQ(e->state, PERF_EVENT_STATE_ACTIVE);
			struct perf_addr_filter_range *r = e->addr_filter_ranges;
			auto set = [&] {
				// The first filter covers file bytes 0x1000 up to but not including 0x3000; the
				// second is a single point at 0x3000 and so has size 0.
				auto s = um.str("filter 0x1000/0x2000@/perf_filtered start 0x3000@/perf_filtered");
				EXPECT_EQ(sys_ioctl((unsigned int)fd, PERF_EVENT_IOC_SET_FILTER, (unsigned long)s.u), 0);
			};
			auto map = [&](unsigned long at, unsigned long file_off, unsigned long len, unsigned long prot) {
				// The mapping call takes the file offset in pages, and MAP_FIXED makes the
				// addresses predictable for the expected ranges.
				long got = ksys_mmap_pgoff(at, len, prot, MAP_PRIVATE | MAP_FIXED, (unsigned long)file_fd,
							   file_off / 4096);
				EXPECT_EQ(got, (long)at);
			};
			struct {
				unsigned long start, size;
			} want[2];
			auto expect = [&](const char *when) {
				for (int i = 0; i < 2; i++) {
					EXPECT_EQ(r[i].start, want[i].start) << when << ", filter " << i;
					EXPECT_EQ(r[i].size, want[i].size) << when << ", filter " << i;
				}
			};
			// X3 is the lowest address although it is mapped second, so address order and mapping
			// order differ.
			constexpr unsigned long X1 = 0x10000000, X2 = 0x20000000, X3 = 0x8000000;

			unsigned long gen = e->addr_filters_gen;
			int starts = p.aux.starts;
			set();
			want[0] = {0, 0};
			want[1] = {0, 0};
			expect("nothing mapped");
			EXPECT_EQ(e->addr_filters_gen, gen + 1);
			EXPECT_EQ(p.aux.starts, starts + 1) << "restarted";

			// File bytes 0 to 0x2000 at X1: the filter's first half shows there.
			map(X1, 0, 0x2000, PROT_READ | PROT_EXEC);
			// The mapping shows file bytes 0 to 0x2000 and the filter wants 0x1000 to 0x3000. They
			// share 0x1000 to 0x2000, which the task sees at X1 + 0x1000 with size 0x1000.
			want[0] = {X1 + 0x1000, 0x1000};
			expect("the first mapping");
			// Bytes 0x3000 on at X3: the start point lies there; the filter, which ends where
			// the mapping begins, does not.
			map(X3, 0x3000, 0x1000, PROT_READ | PROT_EXEC);
			want[1] = {X3, 0};
			expect("a mapping at the filter's end");
			// A mapping that cannot run moves nothing.
			gen = e->addr_filters_gen;
			starts = p.aux.starts;
			// This mapping would show the whole filter, 0x1000 to 0x3000, but it lacks PROT_EXEC.
			// Neither the ranges nor the two counters may change.
			map(X2, 0x1000, 0x2000, PROT_READ);
			expect("a data mapping");
			EXPECT_EQ(e->addr_filters_gen, gen);
			EXPECT_EQ(p.aux.starts, starts);

			// Set again, the filters take the lowest mapping that shows them.
			set();
			want[0] = {X1 + 0x1000, 0x1000};
			want[1] = {X3, 0};
			expect("set with mappings present");

			gen = e->addr_filters_gen;
			starts = p.aux.starts;
			// The mappings are still there, as only the perf part of an exec runs; the ranges are
			// cleared all the same. Two filters change, yet there is one new generation and one
			// restart.
			perf_event_exec();
			want[0] = {0, 0};
			want[1] = {0, 0};
			expect("after exec");
			EXPECT_EQ(e->addr_filters_gen, gen + 1);
			EXPECT_EQ(p.aux.starts, starts + 1);

			close_fd(fd);
			EXPECT_EQ(sys_close((unsigned int)file_fd), 0);
		});
		// Runs the final file releases that were put off, after the address space and its file
		// mappings are gone.
		flush_delayed_fput();
	});
}

TEST(PerfOutput, TheControlPageOfAMapping)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		with_own_mm([&](struct mm_struct *mm) {
			long fd = open_event(um, attr_of(p.sw), 0, -1);
			ASSERT_GE(fd, 0);
			auto map = [&](unsigned long pages) {
				return ksys_mmap_pgoff(0, pages * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (unsigned long)fd, 0);
			};
			// Behind the control page the number of data pages must be 0 or a power of two, so 3
			// is refused.
			EXPECT_EQ(map(4), -EINVAL) << "1 + 3 pages";
			EXPECT_EQ(ksys_mmap_pgoff(0, 2 * 4096, PROT_READ, MAP_PRIVATE, (unsigned long)fd, 0), -EINVAL)
				<< "a private mapping";
			long addr = map(1);
			EXPECT_GT(addr, 0) << "the control page alone";
			struct perf_event *e = event_of(fd);
			ASSERT_NE(e->rb, nullptr);
			struct perf_event_mmap_page *pg = e->rb->control_page;
			EXPECT_EQ(pg->size, 76u);
			EXPECT_EQ(pg->capabilities, 0x2u);
			// Data starts one page in, right after the control page, and its size is 0 because no
			// data page was mapped.
			EXPECT_EQ(pg->data_offset, 4096u);
			EXPECT_EQ(pg->data_size, 0u);
			EXPECT_EQ(pg->index, 0u);
			// Every further mapping has to match the buffer already attached, here one page in
			// all.
			EXPECT_EQ(map(2), -EINVAL) << "another size than the buffer's";
			EXPECT_EQ(vm_munmap((unsigned long)addr, 4096), 0);
			EXPECT_EQ(e->rb, nullptr) << "the last mapping took the buffer";
			close_fd(fd);
		});
	});
}

TEST(PerfOutput, TimeConversionOfTheControlPage)
{
	// Nanoseconds are ticks x mult / 2^shift. At 62.5 MHz a tick lasts 16 ns, which is 2^31 /
	// 2^27; at 2 GHz it lasts 0.5 ns, which is 2^30 / 2^31.
	struct {
		u32 freq;
		u32 mult;
		u16 shift;
	} cases[] = {{62500000, 2147483648u, 27}, {2000000000, 1073741824u, 31}};
	u32 saved = arch_timer_freq_hz;
	for (auto &c : cases) {
		SCOPED_TRACE(c.freq);
		arch_timer_freq_hz = c.freq;
		struct perf_event_mmap_page pg = {};
		arch_perf_update_userpage(nullptr, &pg, 1000);
		EXPECT_EQ(pg.time_mult, c.mult);
		EXPECT_EQ(pg.time_shift, c.shift);
		// The offset is the negated time passed in, wrapped to 64 bits.
		EXPECT_EQ(pg.time_offset, (u64)-1000);
		EXPECT_EQ(pg.cap_user_time, 1u);
	}
	arch_timer_freq_hz = saved;
}

TEST(PerfOutput, SampledRegisters)
{
	struct pt_regs r = {};
	// Each register holds 0x100 plus its own number, so a value read back tells which one it came
	// from.
	for (int i = 0; i < 31; i++)
		r.regs[i] = 0x100 + (u64)i;
	r.sp = 0x5000;
	r.pc = 0x6000;
	r.pstate = 0; // 64-bit user
	EXPECT_EQ(perf_reg_value(&r, PERF_REG_ARM64_SP), 0x5000u);
	EXPECT_EQ(perf_reg_value(&r, PERF_REG_ARM64_PC), 0x6000u);
	EXPECT_EQ(perf_reg_value(&r, PERF_REG_ARM64_LR), 0x100u + 30);
	// The same frame is now read by 32-bit rules: SP and LR come from x13 and x14, index 15 gives
	// the PC, and lower numbers stay as they are.
	r.pstate = 0x10; // a 32-bit user frame
	EXPECT_EQ(perf_reg_value(&r, PERF_REG_ARM64_SP), 0x100u + 13) << "its SP is x13";
	EXPECT_EQ(perf_reg_value(&r, PERF_REG_ARM64_LR), 0x100u + 14);
	EXPECT_EQ(perf_reg_value(&r, 15), 0x6000u);
	EXPECT_EQ(perf_reg_value(&r, 12), 0x100u + 12);
	struct {
		// The full mask 0x1FFFFFFFF has bits 0 to 32 set, one for each of 33 registers. An empty
		// mask and the first bit above them are refused.
		u64 mask;
		int want;
	} masks[] = {{0, -EINVAL}, {1, 0}, {0x1FFFFFFFFULL, 0}, {1ULL << 33, -EINVAL}};
	for (auto &m : masks)
		EXPECT_EQ(perf_reg_validate(m.mask), m.want) << m.mask;
	EXPECT_EQ(perf_misc_flags(&r), PERF_RECORD_MISC_USER);
	r.pstate = 0x5;
	EXPECT_EQ(perf_misc_flags(&r), PERF_RECORD_MISC_KERNEL);
}

// The fields a PMU fills itself (branches, weight, data source, transaction), the
// interrupted registers and the physical address, in their order and with the record's
// size covering exactly what was written: the next record starts where the size says.
TEST(PerfOutput, TheTailOfASample)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		with_own_mm([&](struct mm_struct *mm) {

			struct perf_event_attr a = attr_of(p.hw);
			a.sample_period = 1000;
			a.sample_type = PERF_SAMPLE_ADDR | PERF_SAMPLE_BRANCH_STACK | PERF_SAMPLE_WEIGHT | PERF_SAMPLE_DATA_SRC |
					PERF_SAMPLE_TRANSACTION | PERF_SAMPLE_REGS_INTR | PERF_SAMPLE_PHYS_ADDR;
			a.branch_sample_type = 1U << 3; // any branch
			// Two registers are requested, x0 and the PC; they appear in the sample in rising bit
			// order after the word that names the register layout.
			a.sample_regs_intr = 1ULL | (1ULL << PERF_REG_ARM64_PC);
			long fd = open_event(um, a, 0, -1);
			ASSERT_GE(fd, 0);
			struct perf_event *e = event_of(fd);
			struct perf_buffer *rb = attach_buffer(e, 1);

			// A touched anonymous page; the slow pin says which page backs it.
			// The event-file machine starts no anonymous memory of its own.
			static bool anon_ready = (anon_vma_init(), true);
			(void)anon_ready;
			long user = mmap_test::map(0, 4096);
			ASSERT_GT(user, 0);
			struct page *backing;
			down_read(&mm->mmap_sem);
			// FOLL_WRITE makes the fault put a real page behind the address. The call needs
			// mmap_sem held and takes a reference, which put_page drops at the end.
			ASSERT_EQ(get_user_pages((unsigned long)user, 1, FOLL_WRITE, &backing, nullptr), 1);
			up_read(&mm->mmap_sem);
			u64 backing_phys = (u64)page_to_pfn(backing) * 4096;
			void *vm = vmalloc(4096);
			ASSERT_NE(vm, nullptr);
			// Despite its name this address lies in a valid mapping; it was never touched, so no
			// page backs it and the physical address reads as 0.
			long unmapped = mmap_test::map(0, 4096);
			ASSERT_GT(unmapped, 0);

			struct {
				u64 addr;
				u64 phys;
				const char *what;
			} cases[] = {
				{0, 0, "no address"},
				{(u64)user + 0x123, backing_phys + 0x123, "a present user page"},
				{(u64)unmapped + 8, 0, "a user page never touched"},
				{(u64)(uintptr_t)vm, 0, "the vmalloc area"},
			};
			// The branch entries follow the header in the same allocation, so room for two is
			// added to the size.
			struct perf_branch_stack *br = static_cast<struct perf_branch_stack *>(
				kzalloc(sizeof(*br) + 2 * sizeof(struct perf_branch_entry), GFP_KERNEL));
			br->nr = 2;
			br->entries[0] = {0x1000, 0x2000, 0x3};
			br->entries[1] = {0x4000, 0x5000, 0x0};
			struct pt_regs regs = {};
			regs.regs[0] = 0xaa;
			regs.pc = 0x6000;
			for (auto &c : cases) {
				struct perf_sample_data data;
				perf_sample_data_init(&data, c.addr, 1000);
				data.br_stack = br;
				data.weight = 7;
				data.data_src = 0x55;
				data.txn = 3;
				// A PMU reports an overflow from its interrupt, so interrupts are off around the
				// call.
				local_irq_disable();
				perf_event_overflow(e, &data, &regs);
				local_irq_enable();
			}
			std::vector<record> got = records(rb);
			ASSERT_EQ(got.size(), 4u) << "each record's size is what it holds";
			for (size_t i = 0; i < got.size(); i++) {
				EXPECT_EQ(got[i].type, (u32)PERF_RECORD_SAMPLE);
				// 8 bytes of header and 15 words: the address, 7 for the branches (a count and two
				// entries of 3), 3 for weight, data source and transaction, 3 for the registers,
				// and the physical address.
				ASSERT_EQ(got[i].size, 128u);
				u64 w[15];
				memcpy(w, got[i].body, sizeof(w));
				EXPECT_EQ(w[0], cases[i].addr);
				u64 want[] = {2, 0x1000, 0x2000, 0x3, 0x4000, 0x5000, 0x0, 7, 0x55, 3, PERF_SAMPLE_REGS_ABI_64, 0xaa, 0x6000};
				for (size_t k = 0; k < sizeof(want) / sizeof(want[0]); k++)
					EXPECT_EQ(w[1 + k], want[k]) << cases[i].what << ", word " << 1 + k;
				EXPECT_EQ(w[14], cases[i].phys) << cases[i].what;
			}
			put_page(backing);
			vfree(vm);
			kfree(br);
			close_fd(fd);
		});
	});
}

TEST(PerfOutput, ThrottlingWithinOneTick)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		struct perf_event_attr a = attr_of(p.hw);
		a.sample_period = 1000;
		long fd = open_event(um, a, -1, kCpu);
		ASSERT_GE(fd, 0);
		struct perf_event *e = event_of(fd);
		struct perf_buffer *rb = attach_buffer(e, 1);
		// Records the first overflow whose return value tells the PMU to stop; 0 means it has not
		// happened yet.
		int stopped_at = 0;
		// All overflows are raised in one go with no perf tick between them, so they count against
		// the same tick.
		on_cpu(kCpu, [&] {
			struct pt_regs regs = {};
			for (int i = 1; i <= 400 && !stopped_at; i++) {
				struct perf_sample_data data;
				perf_sample_data_init(&data, 0, 1000);
				if (perf_event_overflow(e, &data, &regs))
					stopped_at = i;
			}
			irq_work_run();
		});
		EXPECT_EQ(stopped_at, 400) << "the 400th interrupt of a tick";
		// The all-ones value marks the event as throttled; the tick below sees it, clears it and
		// lets the event go on.
		EXPECT_EQ(e->hw.interrupts, ~0ULL);
		on_cpu(kCpu, [] { perf_event_task_tick(); });
		EXPECT_EQ(e->hw.interrupts, 0u);
		std::vector<record> got = records(rb);
		// 400 samples, one THROTTLE and one UNTHROTTLE. The THROTTLE is written before the sample
		// that caused it, so it has index 399, after 399 samples, and the 400th sample follows at
		// 400.
		ASSERT_EQ(got.size(), 402u);
		EXPECT_EQ(got[398].type, (u32)PERF_RECORD_SAMPLE);
		EXPECT_EQ(got[399].type, (u32)PERF_RECORD_THROTTLE);
		EXPECT_EQ(got[400].type, (u32)PERF_RECORD_SAMPLE);
		EXPECT_EQ(got[401].type, (u32)PERF_RECORD_UNTHROTTLE);
		close_fd(fd);
	});
}

TEST(PerfOutput, TheRefreshLimitStopsAndDisables)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		struct perf_event_attr a = attr_of(p.hw);
		a.sample_period = 1000;
		a.disabled = 1;
		long fd = open_event(um, a, -1, kCpu);
		ASSERT_GE(fd, 0);
		struct perf_event *e = event_of(fd);
		// The event was opened disabled; REFRESH allows one more overflow and enables it in the
		// same call.
		EXPECT_EQ(sys_ioctl((unsigned int)fd, PERF_EVENT_IOC_REFRESH, 1), 0);
		EXPECT_EQ(e->state, PERF_EVENT_STATE_ACTIVE);
		int first = -1, second = -1;
		on_cpu(kCpu, [&] {
			struct pt_regs regs = {};
			struct perf_sample_data data;
			perf_sample_data_init(&data, 0, 1000);
			// This overflow uses up the one allowed. It returns 1 to stop the PMU at once and
			// marks the wake-up as a hang-up, while the disabling itself waits for the interrupt
			// work run below.
			first = perf_event_overflow(e, &data, &regs);
			EXPECT_EQ(e->pending_kill, POLL_HUP);
			irq_work_run();
		});
		EXPECT_EQ(first, 1);
		EXPECT_EQ(e->state, PERF_EVENT_STATE_OFF) << "disabled by its interrupt work";
		(void)second;
		close_fd(fd);
	});
}

TEST(PerfOutput, KernelCountersShareOnlyIdenticalRequests)
{
	with_perf([](cred_test::user_memory &, pmus &p) {
		struct perf_event_attr a = {};
		a.type = PERF_TYPE_RAW;
		a.size = sizeof(a);
		// The raw type goes to whichever PMU takes it: the fake hardware one takes all.
		auto take_raw = p.hw.pmu.event_init;
		// Only the raw type is claimed; for others -ENOENT says that the event is not this PMU's.
		// The old function is put back at the end.
		p.hw.pmu.event_init = [](struct perf_event *e) { return e->attr.type == PERF_TYPE_RAW ? 0 : -ENOENT; };
		struct perf_event *first = perf_event_create_kernel_counter(&a, kCpu, nullptr, nullptr, nullptr);
		ASSERT_FALSE(IS_ERR(first));
		struct perf_event *again = perf_event_create_kernel_counter(&a, kCpu, nullptr, nullptr, nullptr);
		EXPECT_EQ(again, first) << "the same request shares";
		EXPECT_TRUE(first->shared);
		struct perf_event_attr b = a;
		b.exclude_kernel = 1;
		struct perf_event *other = perf_event_create_kernel_counter(&b, kCpu, nullptr, nullptr, nullptr);
		EXPECT_NE(other, first) << "it counts something else";
		// Seven slots: the first, the exclude_kernel one, five more distinct configs, then one
		// more that finds no slot.
		std::vector<struct perf_event *> more;
		// Configs 1 to 5 take the last five slots. Config 6 still gets a working event, but one
		// that is not registered for sharing.
		for (u64 c = 1; c <= 6; c++) {
			struct perf_event_attr d = a;
			d.config = c;
			more.push_back(perf_event_create_kernel_counter(&d, kCpu, nullptr, nullptr, nullptr));
		}
		struct perf_event_attr eighth = a;
		// Config 6 is asked for again: had its first event been registered, this call would return
		// that same pointer.
		eighth.config = 6;
		struct perf_event *unshared = perf_event_create_kernel_counter(&eighth, kCpu, nullptr, nullptr, nullptr);
		EXPECT_NE(unshared, more.back()) << "the eighth distinct request was not registered";
		// One user of the shared one lets go: it keeps counting for the other.
		perf_event_release_kernel(again);
		EXPECT_GE(first->state, PERF_EVENT_STATE_INACTIVE);
		// The second release matches the second user of the shared event, as each successful
		// create needs its own.
		perf_event_release_kernel(first);
		perf_event_release_kernel(other);
		perf_event_release_kernel(unshared);
		for (auto *e : more)
			perf_event_release_kernel(e);
		p.hw.pmu.event_init = take_raw;
	});
}

TEST(PerfOutput, CallChainDepthLimit)
{
	// One above the limit is refused, and the limit itself is accepted below.
	EXPECT_EQ(get_callchain_buffers(sysctl_perf_event_max_stack + 1), -EOVERFLOW);
	EXPECT_FALSE(perf_internal::callchain_in_use()) << "a refused request holds nothing";
	EXPECT_EQ(get_callchain_buffers(sysctl_perf_event_max_stack), 0);
	EXPECT_TRUE(perf_internal::callchain_in_use());
	// Gives back the one successful request, after which the buffers are no longer in use.
	put_callchain_buffers();
	EXPECT_FALSE(perf_internal::callchain_in_use());
}

TEST(PerfOutput, NoContextMarkersMeansNoFrames)
{
	int saved = sysctl_perf_event_max_contexts_per_stack;
	struct pt_regs user = {};
	user.pc = 0x400100;
	// The buffers must be held while a chain is collected, since the entry returned lives in them.
	ASSERT_EQ(get_callchain_buffers(sysctl_perf_event_max_stack), 0);
	// The entry belongs to the current CPU, so preemption stays off until its last field has been
	// read.
	preempt_disable();
	struct perf_callchain_entry *entry = get_perf_callchain(&user, 0, false, true, 127, false, true);
	ASSERT_NE(entry, nullptr);
	// The registers are zero apart from the PC, so there is no frame pointer to follow and the
	// chain ends after the sampled address.
	EXPECT_EQ(entry->nr, 2u) << "the user marker and the sampled PC";
	EXPECT_EQ(entry->ip[0], (u64)PERF_CONTEXT_USER);
	preempt_enable();
	put_callchain_buffers();
	// Changed between a put and the next get, while no callchain buffers are held. At 0 not even
	// the user marker is allowed.
	sysctl_perf_event_max_contexts_per_stack = 0;
	ASSERT_EQ(get_callchain_buffers(sysctl_perf_event_max_stack), 0);
	preempt_disable();
	entry = get_perf_callchain(&user, 0, false, true, 127, false, true);
	ASSERT_NE(entry, nullptr);
	EXPECT_EQ(entry->nr, 0u) << "a refused marker keeps every frame after it out";
	entry = get_perf_callchain(&user, 0, false, true, 127, true, true);
	preempt_enable();
	put_callchain_buffers();
	sysctl_perf_event_max_contexts_per_stack = saved;
}

TEST(PerfOutput, EnableOnExec)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		struct perf_event_attr a = attr_of(p.hw);
		a.disabled = 1;
		a.enable_on_exec = 1;
		long fd = open_event(um, a, 0, -1);
		ASSERT_GE(fd, 0);
		struct perf_event *e = event_of(fd);
		EXPECT_EQ(e->state, PERF_EVENT_STATE_OFF);
		// Makes the perf part of an exec happen without loading a program.
		perf_event_exec();
		EXPECT_EQ(e->state, PERF_EVENT_STATE_ACTIVE) << "the new program is counted";
		// The flag is cleared when it takes effect, so a later exec would not enable the event
		// again.
		EXPECT_EQ(e->attr.enable_on_exec, 0u) << "once";
		close_fd(fd);
	});
}

} // namespace
