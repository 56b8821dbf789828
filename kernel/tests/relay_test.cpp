// Relay channels over buffer files in tracefs: the size checks, the switch at the sub-buffer
// boundary with its too-big records and the full-buffer stop, the reader's accounting with
// padding and overruns, mmap's length, late file set-up, and the hot-plug step.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../trace/tests/trace_core_fixture.h"

#include <asm/host.h>
#include <ombri/mm.h>
#include <ombri/mm_types.h>
#include <ombri/relay.h>
#include <ombri/tracefs.h>
#include <uapi/ombri/eventpoll.h>

using trace_core_test::tracefs_mount;
using vfs_test::captured;
using vfs_test::run_in_task;

namespace {

int mapped_calls;

struct dentry *create_file(const char *name, struct dentry *parent, umode_t mode, struct rchan_buf *buf,
			   int *is_global)
{
	return tracefs_create_file(name, mode, parent, buf, &relay_file_operations);
}
int remove_file(struct dentry *dentry)
{
	tracefs_remove(dentry);
	return 0;
}
void mapped(struct rchan_buf *, struct file *) { mapped_calls++; }

const struct rchan_callbacks file_callbacks = {
	.subbuf_start = nullptr,
	.buf_mapped = mapped,
	.buf_unmapped = nullptr,
	.create_buf_file = create_file,
	.remove_buf_file = remove_file,
};

// Overwrite mode: every switch is allowed, so the producer laps a slow reader.
int always_switch(struct rchan_buf *, void *, void *, size_t) { return 1; }
const struct rchan_callbacks overwrite_callbacks = {
	.subbuf_start = always_switch,
	.buf_mapped = nullptr,
	.buf_unmapped = nullptr,
	.create_buf_file = create_file,
	.remove_buf_file = remove_file,
};

// A channel opened without a name must still give the set-up call a non-null answer.
struct dentry *no_file_yet(const char *name, struct dentry *parent, umode_t mode, struct rchan_buf *buf,
			   int *is_global)
{
	if (!name)
		return reinterpret_cast<struct dentry *>(buf);
	return create_file(name, parent, mode, buf, is_global);
}
const struct rchan_callbacks late_callbacks = {
	.subbuf_start = nullptr,
	.buf_mapped = nullptr,
	.buf_unmapped = nullptr,
	.create_buf_file = no_file_yet,
	.remove_buf_file = remove_file,
};

std::string record(char c, size_t n) { return std::string(n, c); }

struct relay_dir {
	tracefs_mount m;
	struct dentry *dir = tracefs_create_dir("relay-test", nullptr);
	~relay_dir() { tracefs_remove_recursive(dir); }
	std::vector<std::string> names()
	{
		std::vector<std::string> n = m.list("relay-test");
		std::stable_sort(n.begin(), n.end());
		return n;
	}
	// What a consuming read of one buffer file gives, in reads of `piece` bytes.
	std::string read_all(const std::string &name, size_t piece = 4096)
	{
		struct file *f = m.open("relay-test/" + name, O_RDONLY);
		if (IS_ERR(f))
			return vfs_test::error_text(PTR_ERR(f));
		std::string all = vfs_test::mount_paths::read_file(f, piece);
		tracefs_mount::close(f);
		return all;
	}
};

struct rchan_buf *this_buf(struct rchan *chan) { return *this_cpu_ptr(chan->buf); }

// A channel of `n` sub-buffers of `size` bytes with files named base<cpu>, and the current
// CPU's buffer; closed by the case.
struct channel_on : relay_dir {
	struct rchan *chan;
	struct rchan_buf *buf;
	std::string file;
	channel_on(const char *base, size_t size, size_t n, const struct rchan_callbacks *cb = &file_callbacks)
	{
		chan = relay_open(base, dir, size, n, cb, nullptr);
		EXPECT_NE(chan, nullptr);
		buf = chan ? this_buf(chan) : nullptr;
		file = buf ? std::string(base) + std::to_string(buf->cpu) : "";
	}
};

TEST(RelayOpen, SizesRefusedBeforeAnyAllocation)
{
	run_in_task([] {
		relay_dir d;
		struct row {
			size_t size, count;
		} rows[] = {{65536, 65536}, {0, 4}, {4096, 0}, {4294967296UL, 1}};
		for (const row &r : rows) {
			EXPECT_EQ(relay_open("x", d.dir, r.size, r.count, &file_callbacks, nullptr), nullptr) << r.size;
		}
		// The last product that fits is accepted: 65535 sub-buffers of 65537 bytes would
		// be too many to map here, so the boundary is held with one sub-buffer.
		struct rchan *chan = relay_open("x", d.dir, 4096, 1, &file_callbacks, nullptr);
		ASSERT_NE(chan, nullptr);
		EXPECT_EQ(chan->version, 7u);
		EXPECT_EQ(chan->alloc_size, 4096u);
		relay_close(chan);
		chan = relay_open("y", d.dir, 100, 3, &file_callbacks, nullptr);
		ASSERT_NE(chan, nullptr);
		EXPECT_EQ(chan->alloc_size, 4096u) << "300 bytes round up to a page";
		EXPECT_EQ(d.names(), (std::vector<std::string>{"y0", "y1", "y2", "y3"}));
		relay_close(chan);
		EXPECT_TRUE(d.names().empty());
	});
}

TEST(RelayWrite, RecordOfTheSubBufferSizeAndOneByteMore)
{
	run_in_task([] {
		channel_on d("w", 64, 4);
		ASSERT_NE(d.chan, nullptr);
		struct rchan *chan = d.chan;
		struct rchan_buf *buf = d.buf;
		std::string a = record('a', 10), b = record('b', 64), c = record('c', 65);
		relay_write(chan, a.data(), a.size());
		relay_write(chan, b.data(), b.size());
		EXPECT_EQ(buf->subbufs_produced, 1u);
		EXPECT_EQ(buf->offset, 64u);
		EXPECT_EQ(buf->padding[0], 54u);
		EXPECT_EQ(std::string((char *)buf->start + 64, 64), b);
		relay_write(chan, c.data(), c.size());
		EXPECT_EQ(chan->last_toobig, 65u);
		EXPECT_EQ(buf->subbufs_produced, 1u) << "nothing switched for the dropped record";
		EXPECT_EQ(buf->offset, 64u);
		EXPECT_EQ(d.read_all(d.file), a + b);
		std::string log = captured([&] { relay_close(chan); });
		EXPECT_NE(log.find("relay: one or more items not logged [item size (65) > sub-buffer size (64)]"),
			  std::string::npos)
			<< log;
	});
}

// The default policy: a switch with every sub-buffer unread stops writing, and the one after
// a reader consumed a sub-buffer resumes it.
TEST(RelayWrite, FullBufferStopsUntilTheReaderConsumes)
{
	run_in_task([] {
		channel_on d("f", 64, 4);
		ASSERT_NE(d.chan, nullptr);
		struct rchan *chan = d.chan;
		struct rchan_buf *buf = d.buf;
		for (char c : std::string("ABCD"))
			relay_write(chan, record(c, 64).data(), 64);
		EXPECT_EQ(buf->subbufs_produced, 3u);
		EXPECT_FALSE(relay_buf_full(buf));
		relay_write(chan, record('E', 64).data(), 64);
		EXPECT_EQ(buf->subbufs_produced, 4u);
		EXPECT_TRUE(relay_buf_full(buf));
		EXPECT_EQ(buf->offset, 65u) << "writing stopped";
		relay_write(chan, record('F', 8).data(), 8);
		EXPECT_EQ(buf->subbufs_produced, 4u);
		EXPECT_EQ(buf->offset, 65u);
		EXPECT_EQ(std::string((char *)buf->start, 64), record('A', 64)) << "nothing overwritten";

		relay_subbufs_consumed(chan, buf->cpu, 1);
		relay_write(chan, record('G', 8).data(), 8);
		EXPECT_EQ(buf->offset, 8u);
		EXPECT_EQ(buf->data, buf->start);
		EXPECT_EQ(std::string((char *)buf->start, 8), record('G', 8));
		relay_close(chan);
	});
}

// Consumption accounting ignores a CPU past the table and counts above the ring, and never
// runs ahead of the producer.
TEST(RelayConsume, CountsOutsideTheRingAreIgnored)
{
	run_in_task([] {
		channel_on d("c", 64, 4);
		ASSERT_NE(d.chan, nullptr);
		struct rchan *chan = d.chan;
		struct rchan_buf *buf = d.buf;
		for (int i = 0; i < 4; i++)
			relay_write(chan, record('x', 64).data(), 64);
		ASSERT_EQ(buf->subbufs_produced, 3u);
		relay_subbufs_consumed(chan, 32, 1);
		relay_subbufs_consumed(chan, buf->cpu, 5);
		relay_subbufs_consumed(nullptr, buf->cpu, 1);
		EXPECT_EQ(buf->subbufs_consumed, 0u);
		relay_subbufs_consumed(chan, buf->cpu, 4);
		EXPECT_EQ(buf->subbufs_consumed, 3u) << "capped at what was produced";
		relay_close(chan);
	});
}

// Records of 40 bytes in sub-buffers of 64: the reader gets them back to back, whatever the
// size of its reads, and a sub-buffer switch makes the file readable for poll.
TEST(RelayRead, PaddingIsSkippedAndPollSeesTheSwitch)
{
	run_in_task([] {
		channel_on d("p", 64, 4);
		ASSERT_NE(d.chan, nullptr);
		struct rchan *chan = d.chan;
		struct rchan_buf *buf = d.buf;
		struct file *f = d.m.open("relay-test/" + d.file, O_RDONLY);
		ASSERT_FALSE(IS_ERR(f));
		EXPECT_EQ(f->f_op->poll(f, nullptr), 0u);
		relay_write(chan, record('A', 40).data(), 40);
		EXPECT_EQ(f->f_op->poll(f, nullptr), 0u) << "no sub-buffer finished yet";
		relay_write(chan, record('B', 40).data(), 40);
		EXPECT_EQ(f->f_op->poll(f, nullptr), EPOLLIN | EPOLLRDNORM);
		relay_write(chan, record('C', 40).data(), 40);
		EXPECT_EQ(d.m.read_file(f, 7), record('A', 40) + record('B', 40) + record('C', 40));
		EXPECT_EQ(buf->subbufs_consumed, 2u);
		EXPECT_EQ(f->f_op->poll(f, nullptr), 0u);
		EXPECT_EQ(file_inode(f)->i_size, 80) << "the finished sub-buffers' data";
		tracefs_mount::close(f);
		relay_close(chan);
	});
}

// A producer that laps the reader: reading resumes one sub-buffer after the oldest still
// present, and a flush makes the partial one readable.
TEST(RelayRead, OverrunReaderSkipsToTheOldestSubBuffer)
{
	run_in_task([] {
		channel_on d("o", 64, 4, &overwrite_callbacks);
		ASSERT_NE(d.chan, nullptr);
		struct rchan *chan = d.chan;
		struct rchan_buf *buf = d.buf;
		for (char c : std::string("ABCDEFG"))
			relay_write(chan, record(c, 64).data(), 64);
		relay_write(chan, record('H', 16).data(), 16);
		ASSERT_EQ(buf->subbufs_produced, 7u);
		// E, F and G are whole and H is being written where D was: the reader starts
		// at E.
		EXPECT_EQ(d.read_all(d.file), record('E', 64) + record('F', 64) + record('G', 64) + record('H', 16));
		relay_write(chan, record('I', 16).data(), 16);
		relay_flush(chan);
		EXPECT_EQ(buf->padding[3], 32u);
		EXPECT_EQ(d.read_all(d.file), record('I', 16));
		relay_close(chan);
	});
}

TEST(RelayMmap, OnlyTheWholeBufferMaps)
{
	run_in_task([] {
		channel_on d("m", 4096, 3);
		ASSERT_NE(d.chan, nullptr);
		struct rchan *chan = d.chan;
		struct rchan_buf *buf = d.buf;
		struct file *f = d.m.open("relay-test/" + d.file, O_RDONLY);
		ASSERT_FALSE(IS_ERR(f));
		mapped_calls = 0;
		for (unsigned long len : {4096UL * 2, 4096UL * 4, 4096UL * 3 - 1}) {
			struct vm_area_struct vma = {};
			vma.vm_start = 0x40000000;
			vma.vm_end = vma.vm_start + len;
			vma.vm_file = f;
			EXPECT_EQ(f->f_op->mmap(f, &vma), -EINVAL) << len;
		}
		EXPECT_EQ(mapped_calls, 0);
		struct vm_area_struct vma = {};
		vma.vm_start = 0x40000000;
		vma.vm_end = vma.vm_start + 3 * 4096;
		vma.vm_file = f;
		ASSERT_EQ(f->f_op->mmap(f, &vma), 0);
		EXPECT_EQ(mapped_calls, 1);
		EXPECT_TRUE(vma.vm_flags & VM_DONTEXPAND);
		// Faults give the buffer's own pages, and none past its end.
		struct vm_fault vmf = {};
		vmf.vma = &vma;
		vmf.pgoff = 2;
		EXPECT_EQ(vma.vm_ops->fault(&vmf), 0u);
		EXPECT_EQ(vmf.page, buf->page_array[2]);
		put_page(vmf.page);
		vmf.pgoff = 3;
		EXPECT_EQ(vma.vm_ops->fault(&vmf), (vm_fault_t)VM_FAULT_SIGBUS);
		tracefs_mount::close(f);
		relay_close(chan);
	});
}

// A channel opened before its files exist: what was produced meanwhile becomes the files'
// size; a second set-up is refused and changes nothing.
TEST(RelayLateSetup, FilesComeOnceAndKeepTheirName)
{
	run_in_task([] {
		relay_dir d;
		struct rchan *chan = relay_open(nullptr, nullptr, 64, 4, &late_callbacks, nullptr);
		ASSERT_NE(chan, nullptr);
		struct rchan_buf *buf = this_buf(chan);
		relay_write(chan, record('a', 50).data(), 50);
		relay_write(chan, record('b', 20).data(), 20);
		EXPECT_EQ(buf->early_bytes, 50u);
		EXPECT_EQ(relay_late_setup_files(nullptr, "late", d.dir), -EINVAL);
		EXPECT_EQ(relay_late_setup_files(chan, nullptr, d.dir), -EINVAL);
		ASSERT_EQ(relay_late_setup_files(chan, "late", d.dir), 0);
		EXPECT_EQ(d.names(), (std::vector<std::string>{"late0", "late1", "late2", "late3"}));
		EXPECT_EQ(d_inode(buf->dentry)->i_size, 50);
		struct dentry *first = buf->dentry;
		EXPECT_EQ(relay_late_setup_files(chan, "again", d.dir), -EEXIST);
		EXPECT_STREQ(chan->base_filename, "late");
		EXPECT_EQ(buf->dentry, first);
		EXPECT_EQ(d.names().size(), 4u);
		EXPECT_EQ(d.read_all("late" + std::to_string(buf->cpu)), record('a', 50) + record('b', 20));
		relay_close(chan);
	});
}

// A CPU coming up gets a buffer (and file) in every channel that lacks one; the others keep
// theirs.
TEST(RelayHotplug, PrepareGivesTheMissingCpuItsBuffer)
{
	run_in_task([] {
		relay_dir d;
		set_cpu_online(3, false);
		struct rchan *chan = relay_open("h", d.dir, 64, 2, &file_callbacks, nullptr);
		set_cpu_online(3, true);
		ASSERT_NE(chan, nullptr);
		EXPECT_EQ(*per_cpu_ptr(chan->buf, 3), nullptr);
		struct rchan_buf *kept = *per_cpu_ptr(chan->buf, 0);
		EXPECT_EQ(relay_prepare_cpu(3), 0);
		struct rchan_buf *fresh = *per_cpu_ptr(chan->buf, 3);
		ASSERT_NE(fresh, nullptr);
		EXPECT_EQ(fresh->cpu, 3u);
		EXPECT_EQ(*per_cpu_ptr(chan->buf, 0), kept);
		EXPECT_EQ(d.names(), (std::vector<std::string>{"h0", "h1", "h2", "h3"}));
		EXPECT_EQ(relay_prepare_cpu(3), 0) << "again: nothing to do";
		EXPECT_EQ(*per_cpu_ptr(chan->buf, 3), fresh);
		relay_close(chan);
	});
}

} // namespace
