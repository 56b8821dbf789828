// The "ext4" events that real work on mkfs.ext4 volumes leaves, read back as trace lines
// field by field: a file created, written through delayed allocation, synced and removed
// on an extent volume; writes allocating at once on a block-pointer volume; journalled
// data; a direct write into a hole; fallocate's modes, a space-map query and a forced
// shutdown. Inode and block numbers are the ones debugfs and dumpe2fs find on the unmounted image.
#include <gtest/gtest.h>

#include "ext4_files.h"
#include "ext4_ioctl_fixture.h"
#include "../../../kernel/trace/tests/trace_ring_lines.h"

#include <ombri/kdev_t.h>
#include <ombri/page_alloc.h>
#include <ombri/uio.h>
#include <uapi/ombri/ext4.h>
#include <uapi/ombri/falloc.h>
#include <uapi/ombri/fsmap.h>

#include <map>

using namespace ext4_test;

namespace {

// Every ext4 event of the build.
std::vector<struct trace_event_call *> all_ext4_events()
{
	// The linker gathers pointers to the event calls between __start__ftrace_events and
	// __stop__ftrace_events. An entry with no class or no system name is passed over before strcmp
	// could read through a null pointer.
	std::vector<struct trace_event_call *> out;
	for (struct trace_event_call *const *c = __start__ftrace_events; c < __stop__ftrace_events; c++)
		if ((*c)->class_ && (*c)->class_->system && !strcmp((*c)->class_->system, "ext4"))
			out.push_back(*c);
	return out;
}

// The ext4 events of these names alone: a busy run keeps them all in the ring.
std::vector<struct trace_event_call *> ext4_events(std::initializer_list<const char *> names)
{
	// The result follows the order of the section, not that of names. The inner loop does not stop
	// at a match, so a name given twice would add its event twice.
	std::vector<struct trace_event_call *> out;
	for (struct trace_event_call *c : all_ext4_events())
		for (const char *n : names)
			if (!strcmp(trace_event_name(c), n))
				out.push_back(c);
	// A name that matches no event leaves the result short. The check reports that, and the
	// recording still goes on with the events that were found.
	EXPECT_EQ(out.size(), names.size());
	return out;
}

// One row of a table for expect_lines. A {name} with no value in the map stays in the text as it
// is, so the row then fails to match.
struct expected_line {
	const char *event;
	const char *text; // after "event: ", with {name} put in from the values
	bool prefix;	  // the rest of the line is a return address, a number on the host
};

// Works on its own copy of the text. With ino = 12, "ino {ino} lblk 0" becomes "ino 12 lblk 0";
// k.size() + 2 takes in the two braces. Each search starts again from the front, so a value must
// not contain its own placeholder, or the loop would not end.
std::string fill(std::string text, const std::map<std::string, std::string> &values)
{
	for (const auto &[k, v] : values)
		for (size_t at; (at = text.find("{" + k + "}")) != std::string::npos;)
			text.replace(at, k.size() + 2, v);
	return text;
}

// Each expected line is among the recorded ones.
void expect_lines(const std::vector<std::string> &lines, const std::vector<expected_line> &table,
		  const std::map<std::string, std::string> &values)
{
	// The whole recording in one string, used for the failure message alone.
	std::string all;
	for (const std::string &l : lines)
		all += l;
	// Each row is looked for from the first line on, so neither the order of the lines nor their
	// number is checked, and two equal rows can be met by one line. A test that needs a count has
	// to make it itself.
	for (const expected_line &e : table) {
		std::string want = std::string(e.event) + ": " + fill(e.text, values);
		bool found = false;
		// rfind(want, 0) tries position 0 only, which makes it a starts-with test. Other rows must
		// equal the whole line with its newline, so trailing and doubled spaces in a row matter,
		// and a row whose text itself ends in a newline asks for two.
		for (const std::string &l : lines)
			if (e.prefix ? l.rfind(want, 0) == 0 : l == want + "\n")
				found = true;
		EXPECT_TRUE(found) << want << "\nin:\n" << all;
	}
}

// Major and minor joined by a comma, the form most of the rows here expect after "dev"; the
// getfsmap rows want a colon and convert it.
std::string dev_of(struct super_block *sb)
{
	return std::to_string(MAJOR(sb->s_dev)) + "," + std::to_string(MINOR(sb->s_dev));
}

// debugfs's number after `key` in its answer to `req`.
std::string debugfs_number(const std::string &img, const std::string &req, const std::string &key = "")
{
	std::string out = debugfs(img, req);
	// With no key the number is read from the start of the answer, which suits bmap, whose answer
	// is the bare block number. With the key "Inode: ", an answer holding "Inode: 12 " gives "12".
	size_t at = key.empty() ? 0 : out.find(key);
	EXPECT_NE(at, std::string::npos) << out;
	// The "?" keeps substr from being called with npos and matches no number in a trace line, so
	// the rows that use it fail too.
	if (at == std::string::npos)
		return "?";
	at += key.size();
	// If the digits run to the end of the answer, end is npos, and substr cuts the oversized
	// length down to what is left.
	size_t end = out.find_first_not_of("0123456789", at);
	return out.substr(at, end - at);
}

// The constructor does all the work, so once the object exists the volume is unmounted and the
// image can be given to debugfs. Only the lines and the device number outlive the mount.
struct recorded_mount {
	std::vector<std::string> lines;
	std::string dev;
	// Mounts img with opts, runs `work` with the events on (every ext4 one unless named),
	// unmounts and keeps the lines.
	recorded_mount(const std::string &img, const char *opts, const std::function<void(files_mount &)> &work,
		       const std::vector<struct trace_event_call *> &events = all_ext4_events())
	{
		run([&] {
			// The recorder is set up before the mount and read after the inner block has ended, so
			// the events of mounting and unmounting are among the lines. The tables rely on it:
			// inode 8 is loaded by the mount, and inode 2 is evicted by the unmount.
			trace_test::event_recorder rec(events);
			{
				files_mount fm(img, opts);
				// A failed ASSERT returns from this lambda only. The constructor still completes,
				// with lines and dev left empty, and the caller's expectations then fail in turn.
				ASSERT_EQ(fm.m.err, 0);
				dev = dev_of(fm.sb());
				// An ASSERT that fails inside work leaves work alone, so finish and the reading of
				// the lines still follow.
				work(fm);
				fm.finish();
			}
			lines = rec.lines();
		});
	}
};

// A synchronous direct write of data at pos: what the call answered.
ssize_t direct_write(struct file *f, const std::string &data, loff_t pos)
{
	// Rounds up to whole pages: with 4096-byte pages, 16384 bytes take 4 pages and 5000 bytes take
	// 2, the second holding 904.
	size_t npages = (data.size() + PAGE_SIZE - 1) / PAGE_SIZE;
	std::vector<struct bio_vec> vecs;
	for (size_t i = 0; i < npages; i++) {
		struct page *p = alloc_page(GFP_KERNEL | __GFP_ZERO);
		size_t len = std::min<size_t>(PAGE_SIZE, data.size() - i * PAGE_SIZE);
		memcpy(page_address(p), data.data() + i * PAGE_SIZE, len);
		vecs.push_back({p, (unsigned)len, 0});
	}
	struct iov_iter it;
	// The iterator points into vecs and does not copy it, so vecs must neither grow nor go away
	// until write_iter has returned.
	iov_iter_bvec(&it, WRITE, vecs.data(), vecs.size(), data.size());
	// Zeroing leaves ki_complete null, which marks the request as synchronous: write_iter returns
	// after the I/O is over, and the pages can be freed right behind it.
	struct kiocb kiocb = {};
	kiocb.ki_filp = f;
	kiocb.ki_pos = pos;
	// The flags are set by hand and not derived from the file's open flags, so this is what asks
	// for the direct path here.
	kiocb.ki_flags = IOCB_DIRECT;
	ssize_t r = f->f_op->write_iter(&kiocb, &it);
	for (const struct bio_vec &v : vecs)
		__free_page(v.bv_page);
	return r;
}

} // namespace

// Two mounts of one image. The first leaves /f in place so that debugfs can tell its inode and
// block; the second removes it and is checked against those same numbers, which have to be read
// before the file is gone.
TEST(Ext4Trace, AFileWrittenThroughDelayedAllocationSyncedAndRemoved)
{
	std::string img = make_image("trace", "-b 4096", "64M");
	// One full block of 4096 bytes and 904 bytes of a second. That is why the write shows up as
	// two pieces and two reserved blocks, later allocated as one run of length 2.
	std::string five(5000, 'x');
	// errors=continue keeps the volume in use after the error raised at the end of the work, so
	// that the unmount goes on as usual.
	recorded_mount written(img, "errors=continue", [&](files_mount &fm) {
		ASSERT_EQ(fm.create("f", 0644), 0);
		ASSERT_EQ(fm.write_new("f", five), 5000);
		struct file *f = fm.open("f", O_WRONLY);
		ASSERT_FALSE(IS_ERR(f));
		// Delayed allocation has only reserved space so far; this fsync makes the writeback choose
		// real blocks, and the allocator rows come from it.
		EXPECT_EQ(vfs_fsync(f, 0), 0);
		fput(f);
		// fput may put the last release off to later. Running the pending ones here closes the
		// file before the volume is synced and unmounted.
		flush_delayed_fput();
		EXPECT_EQ(sync_filesystem(fm.sb()), 0);
		// The function name and line number are passed in as plain arguments, so the ext4_error
		// row can ask for exactly "trace_test" and 77.
		__ext4_fs_error(fm.sb(), "trace_test", 77, "%s", "oops");
	});
	std::map<std::string, std::string> v = {
		{"dev", written.dev},
		{"ino", debugfs_number(img, "stat /f", "Inode: ")},
		{"blk", debugfs_number(img, "bmap /f 0")},
	};
	// The rows below give both blocks as one extent starting at {blk}, which holds only if the
	// second block directly follows the first.
	EXPECT_EQ(debugfs_number(img, "bmap /f 1"), std::to_string(std::stoul(v["blk"]) + 1));
	// The rows stand in reading order only. A delayed extent has no block yet: it goes in as
	// 2^64-1 and comes back from the lookup as 2^59-1, its low 59 bits. The allocator rows use
	// {blk} both as a block of the volume and as an offset in group 0; the two agree because group
	// 0 starts at block 0 when blocks are 4096 bytes.
	const std::vector<expected_line> writing = {
		// The journal is the first inode mount reads.
		{"ext4_load_inode", "dev {dev} ino 8"},
		{"ext4_journal_start", "dev {dev} blocks, ", true},
		{"ext4_request_inode", "dev {dev} dir 2 mode 0100644"},
		{"ext4_load_inode_bitmap", "dev {dev} group 0"},
		{"ext4_allocate_inode", "dev {dev} ino {ino} dir 2 mode 0100644"},
		{"ext4_mark_inode_dirty", "dev {dev} ino {ino} caller ", true},
		{"ext4_da_write_begin", "dev {dev} ino {ino} pos 0 len 4096 flags 0"},
		{"ext4_da_write_begin", "dev {dev} ino {ino} pos 4096 len 904 flags 0"},
		{"ext4_da_write_end", "dev {dev} ino {ino} pos 0 len 4096 copied 4096"},
		{"ext4_da_write_end", "dev {dev} ino {ino} pos 4096 len 904 copied 904"},
		{"ext4_da_reserve_space", "dev {dev} ino {ino} mode 0100644 i_blocks 0 reserved_data_blocks 1"},
		{"ext4_da_reserve_space", "dev {dev} ino {ino} mode 0100644 i_blocks 0 reserved_data_blocks 2"},
		{"ext4_es_lookup_extent_enter", "dev {dev} ino {ino} lblk 0"},
		{"ext4_es_lookup_extent_exit", "dev {dev} ino {ino} found 0 [0/0) 0 "},
		{"ext4_es_insert_delayed_block", "dev {dev} ino {ino} es [1/1) mapped 18446744073709551615 status D allocated 0"},
		{"ext4_es_insert_extent", "dev {dev} ino {ino} es [0/1) mapped 18446744073709551615 status D"},
		// fsync: one run of two delayed blocks is allocated and written.
		{"ext4_sync_file_enter", "dev {dev} ino {ino} parent 2 datasync 0 "},
		{"ext4_writepages", "dev {dev} ino {ino} nr_to_write 9223372036854775807 pages_skipped 0 range_start 0 "
				    "range_end 9223372036854775807 sync_mode 1 for_kupdate 0 range_cyclic 0 writeback_index 0"},
		{"ext4_da_write_pages", "dev {dev} ino {ino} first_page 0 nr_to_write 9223372036854775807 sync_mode 1"},
		{"ext4_da_write_pages_extent", "dev {dev} ino {ino} lblk 0 len 2 flags 0x200"},
		{"ext4_es_lookup_extent_exit", "dev {dev} ino {ino} found 1 [0/2) 576460752303423487 D"},
		{"ext4_ext_map_blocks_enter", "dev {dev} ino {ino} lblk 0 len 2 flags CREATE|DELALLOC|METADATA_NOFAIL|0x400"},
		{"ext4_request_blocks", "dev {dev} ino {ino} flags HINT_DATA|DELALLOC_RESV|USE_RESV len 2 lblk 0 goal 0 "
					"lleft 0 lright 0 pleft 0 pright 0 "},
		{"ext4_read_block_bitmap_load", "dev {dev} group 0"},
		{"ext4_mb_bitmap_load", "dev {dev} group 0"},
		{"ext4_mb_buddy_bitmap_load", "dev {dev} group 0"},
		{"ext4_mb_new_group_pa", "dev {dev} ino {ino} pstart {blk} len 512 lstart {blk}"},
		{"ext4_allocate_blocks", "dev {dev} ino {ino} flags HINT_DATA|DELALLOC_RESV|USE_RESV len 2 block {blk} "
					 "lblk 0 goal 0 lleft 0 lright 0 pleft 0 pright 0"},
		{"ext4_mballoc_alloc", "dev {dev} inode {ino} orig 0/0/2@0 goal 0/0/512@0 result 0/{blk}/2@0 blks 1 grps 0 "
				       "cr 0 flags HINT_DATA|HINT_GRP_ALLOC|DELALLOC_RESV|USE_RESV tail 0 broken 0"},
		{"ext4_ext_map_blocks_exit", "dev {dev} ino {ino} flags CREATE|DELALLOC|METADATA_NOFAIL|0x400 lblk 0 "
					     "pblk {blk} len 2 mflags NM ret 2"},
		{"ext4_da_update_reserve_space", "dev {dev} ino {ino} mode 0100644 i_blocks 0 used_blocks 2 "
						 "reserved_data_blocks 2 quota_claim 1"},
		{"ext4_es_insert_extent", "dev {dev} ino {ino} es [0/2) mapped {blk} status W"},
		{"ext4_writepages_result", "dev {dev} ino {ino} ret 0 pages_written 2 pages_skipped 0 sync_mode 1 "
					   "writeback_index 2"},
		{"ext4_sync_file_exit", "dev {dev} ino {ino} ret 0"},
		{"ext4_sync_fs", "dev {dev} wait 1"},
		{"ext4_error", "dev {dev} function trace_test line 77"},
		// The root stays, with its three links.
		{"ext4_drop_inode", "dev {dev} ino 2 drop 0"},
		{"ext4_evict_inode", "dev {dev} ino 2 nlink 3"},
	};
	expect_lines(written.lines, writing, v);
	// Read from the unmounted image, so it shows that the error was also counted in the superblock
	// on disk and not merely traced.
	EXPECT_NE(debugfs(img, "stats").find("FS Error count:           1"), std::string::npos);

	recorded_mount removed(img, nullptr, [&](files_mount &fm) { EXPECT_EQ(fm.unlink("f"), 0); });
	// The whole file is cut away. "end 4294967294" is the last logical block, inclusive, while
	// [0/4294967295) is a start and a length, so both name the same range. The extent [0({blk}),
	// 2] likewise covers blocks 0 to 1.
	const std::vector<expected_line> removing = {
		{"ext4_unlink_enter", "dev {dev} ino {ino} size 5000 parent 2"},
		{"ext4_unlink_exit", "dev {dev} ino {ino} ret 0"},
		{"ext4_drop_inode", "dev {dev} ino {ino} drop 1"},
		{"ext4_evict_inode", "dev {dev} ino {ino} nlink 0"},
		{"ext4_discard_preallocations", "dev {dev} ino {ino}"},
		{"ext4_ext_remove_space", "dev {dev} ino {ino} since 0 end 4294967294 depth 0"},
		{"ext4_es_remove_extent", "dev {dev} ino {ino} es [0/4294967295)"},
		{"ext4_ext_rm_leaf", "dev {dev} ino {ino} start_lblk 0 last_extent [0({blk}), 2]partial [pclu 0 lblk 0 state 0]"},
		{"ext4_remove_blocks", "dev {dev} ino {ino} extent [0({blk}), 2]from 0 to 1 partial [pclu 0 lblk 0 state 0]"},
		{"ext4_free_blocks", "dev {dev} ino {ino} mode 0100644 block {blk} count 2 flags "},
		{"ext4_mballoc_free", "dev {dev} inode {ino} extent 0/{blk}/2 "},
		{"ext4_ext_remove_space_done", "dev {dev} ino {ino} since 0 end 4294967294 depth 0 partial [pclu 0 lblk 0 "
					       "state 0] remaining_entries 0"},
		{"ext4_free_inode", "dev {dev} ino {ino} mode 0100644 uid 0 gid 0 blocks 0"},
	};
	// v still holds the first mount's device number, so these rows also need the second mount to
	// get the same one.
	expect_lines(removed.lines, removing, v);
	std::string report;
	EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
}

TEST(Ext4Trace, BlockPointerWritesAllocateAtOnceAndJournalledDataGoesPageByPage)
{
	// 64bit goes off together with extent, since mke2fs expects extents on a 64-bit volume.
	std::string img = make_image("trace-ind", "-b 1024 -O ^extent,^64bit", "16M");
	// nodelalloc makes the write itself allocate, so the plain ext4_write_begin and ext4_write_end
	// are expected here and not the da_ events.
	recorded_mount written(img, "nodelalloc", [&](files_mount &fm) {
		ASSERT_EQ(fm.create("p", 0600), 0);
		// 3000 bytes fill two 1024-byte blocks and 952 bytes of a third. All three lie in page 0,
		// hence a single write_begin of length 3000 but three separate mappings.
		ASSERT_EQ(fm.write_new("p", std::string(3000, 'p')), 3000);
	});
	std::map<std::string, std::string> v = {
		{"dev", written.dev},
		{"ino", debugfs_number(img, "stat /p", "Inode: ")},
		{"b0", debugfs_number(img, "bmap /p 0")},
		{"b1", debugfs_number(img, "bmap /p 1")},
		{"b2", debugfs_number(img, "bmap /p 2")},
	};
	// Blocks are mapped one at a time, each with len 1. The lookup passes no flags, so its exit
	// row has two spaces after "flags" and after "mflags", and both are compared. Block 1 is
	// requested with block 0's place as its goal.
	const std::vector<expected_line> writing = {
		{"ext4_write_begin", "dev {dev} ino {ino} pos 0 len 3000 flags 0"},
		// Each block is looked up, then made.
		{"ext4_ind_map_blocks_enter", "dev {dev} ino {ino} lblk 0 len 1 flags "},
		{"ext4_ind_map_blocks_exit", "dev {dev} ino {ino} flags  lblk 0 pblk 0 len 1 mflags  ret 0"},
		{"ext4_ind_map_blocks_enter", "dev {dev} ino {ino} lblk 0 len 1 flags CREATE"},
		{"ext4_ind_map_blocks_exit", "dev {dev} ino {ino} flags CREATE lblk 0 pblk {b0} len 1 mflags NM ret 1"},
		{"ext4_allocate_blocks", "dev {dev} ino {ino} flags HINT_DATA len 1 block {b1} lblk 1 goal {b0} lleft 0 "
					 "lright 0 pleft 0 pright 0"},
		{"ext4_ind_map_blocks_exit", "dev {dev} ino {ino} flags CREATE lblk 2 pblk {b2} len 1 mflags NM ret 1"},
		{"ext4_write_end", "dev {dev} ino {ino} pos 0 len 3000 copied 3000"},
	};
	expect_lines(written.lines, writing, v);
	std::string report;
	EXPECT_TRUE(e2fsck_clean(img, &report)) << report;

	img = make_image("trace-journalled", "-b 1024", "16M");
	recorded_mount journalled(img, "data=journal", [&](files_mount &fm) {
		ASSERT_EQ(fm.write_new("j", std::string(3000, 'j')), 3000);
	});
	// The map is replaced whole, so the block numbers of the first volume cannot slip into the
	// rows of the second.
	v = {{"dev", journalled.dev}, {"ino", debugfs_number(img, "stat /j", "Inode: ")}};
	// The file's three blocks share page 0, so one writepage row covers them, and the invalidation
	// is of the full 4096-byte page although the file ends at 3000.
	const std::vector<expected_line> journalling = {
		{"ext4_write_begin", "dev {dev} ino {ino} pos 0 len 3000 flags 0"},
		{"ext4_journalled_write_end", "dev {dev} ino {ino} pos 0 len 3000 copied 3000"},
		{"ext4_writepage", "dev {dev} ino {ino} page_index 0"},
		{"ext4_journalled_invalidatepage", "dev {dev} ino {ino} page_index 0 offset 0 length 4096"},
	};
	expect_lines(journalled.lines, journalling, v);
	EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
}

TEST(Ext4Trace, ADirectWriteIntoAHoleIsAllocatedUnwrittenThenConverted)
{
	std::string img = make_image("trace-direct", "-b 4096", "32M");
	recorded_mount written(img, nullptr, [&](files_mount &fm) {
		// A 64 KiB file whose last block alone is written.
		struct file *f = fm.open("d", O_WRONLY | O_CREAT);
		ASSERT_FALSE(IS_ERR(f));
		// 61440, the start of block 15. The file size becomes 65536, so the later direct write to
		// bytes 16384 to 32767 falls into a hole below the size and does not extend the file.
		loff_t pos = 65536 - 4096;
		ASSERT_EQ(kernel_write(f, std::string(4096, 'e').data(), 4096, &pos), 4096);
		// Gets the buffered block onto the disk before the file is opened again for direct I/O.
		EXPECT_EQ(vfs_fsync(f, 0), 0);
		fput(f);
		flush_delayed_fput();
		f = fm.open("d", O_RDWR | O_DIRECT);
		ASSERT_FALSE(IS_ERR(f));
		EXPECT_EQ(direct_write(f, std::string(16384, 'd'), 16384), 16384);
		fput(f);
		flush_delayed_fput();
	});
	std::map<std::string, std::string> v = {
		{"dev", written.dev},
		{"ino", debugfs_number(img, "stat /d", "Inode: ")},
		{"p", debugfs_number(img, "bmap /d 4")},
	};
	// Offset 16384 is block 4, and 16384 bytes are 4 blocks. The first mapping returns them with U
	// among its mflags, the conversion returns the same blocks without it. Until the data is on
	// disk the extent thus reads as zeros, not as old disk contents.
	const std::vector<expected_line> writing = {
		{"ext4_direct_IO_enter", "dev {dev} ino {ino} pos 16384 len 16384 rw 1"},
		{"ext4_ext_map_blocks_enter", "dev {dev} ino {ino} lblk 4 len 4 flags CREATE|UNWRIT"},
		{"ext4_ext_map_blocks_exit", "dev {dev} ino {ino} flags CREATE|UNWRIT lblk 4 pblk {p} len 4 mflags NMU ret 4"},
		// The request's completion turns the extent written.
		{"ext4_ext_map_blocks_enter", "dev {dev} ino {ino} lblk 4 len 4 flags CREATE|UNWRIT|CONVERT"},
		{"ext4_ext_handle_unwritten_extents", "dev {dev} ino {ino} m_lblk 4 m_pblk {p} m_len 4 flags "
						      "CREATE|UNWRIT|CONVERT allocated 4 newblock {p}"},
		{"ext4_ext_convert_to_initialized_enter", "dev {dev} ino {ino} m_lblk 4 m_len 4 u_lblk 4 u_len 4 u_pblk {p}"},
		{"ext4_ext_map_blocks_exit", "dev {dev} ino {ino} flags CREATE|UNWRIT|CONVERT lblk 4 pblk {p} len 4 mflags NM "
					     "ret 4"},
		{"ext4_direct_IO_exit", "dev {dev} ino {ino} pos 16384 len 16384 rw 1 ret 16384"},
	};
	expect_lines(written.lines, writing, v);
	// Cuts out just the directly written part; the bytes around it belong to the holes and to
	// block 15.
	EXPECT_EQ(debugfs(img, "cat /d").substr(16384, 16384), std::string(16384, 'd'));
	std::string report;
	EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
}

TEST(Ext4Trace, RangeOperationsSpaceMapAndShutdown)
{
	std::string img = make_image("trace-range", "-b 4096", "32M");
	const loff_t bs = 4096;
	// Sixteen blocks, each of its own letter: the byte model the operations are held to.
	std::string model;
	for (int i = 0; i < 16; i++)
		model += std::string(bs, (char)('a' + i));
	// Declared outside the work because the ioctl's buffer belongs to a user_memory that ends with
	// the lambda.
	std::vector<struct fsmap> got;
	recorded_mount ranged(img, nullptr, [&](files_mount &fm) {
		user_memory um;
		ASSERT_EQ(fm.write_new("r", model), (ssize_t)model.size());
		struct file *f = fm.open("r", O_RDWR);
		ASSERT_FALSE(IS_ERR(f));
		// Puts the sixteen blocks on disk first, so that the operations below work on allocated
		// extents and not on delayed ones.
		ASSERT_EQ(vfs_fsync(f, 0), 0);
		// Eight blocks past the end, kept out of the size.
		EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_KEEP_SIZE, 16 * bs, 8 * bs), 0);
		// Punches blocks 1 and 2; the size stays at sixteen blocks.
		EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, bs, 2 * bs), 0);
		// Takes out blocks 8 to 11. The size drops to twelve blocks and the preallocated run moves
		// from block 16 to 12. Collapse and insert both demand offsets and lengths in whole
		// blocks.
		EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_COLLAPSE_RANGE, 8 * bs, 4 * bs), 0);
		// Opens a hole of two blocks at block 4, which brings the size to fourteen blocks and the
		// preallocated run to block 14.
		EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_INSERT_RANGE, 4 * bs, 2 * bs), 0);
		// Ends inside block 1 on purpose: block 0 is zeroed whole, while byte 6000 lies in the
		// block punched above.
		EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 0, 6000), 0);
		// The volume's first three records, from the whole range.
		um.reset();
		auto u = um.alloc<char>(sizeof(struct fsmap_head) + 3 * sizeof(struct fsmap));
		auto *h = (struct fsmap_head *)u.k;
		memset(h, 0, sizeof(*h));
		// Room for three records, matching the allocation above. The query stops when they are
		// full, although the volume has more to report.
		h->fmh_count = 3;
		// The low key stays all zero and the high key is all ones, so together they span
		// everything. The reserved fields go back to zero because the ioctl refuses a key where
		// they are set.
		memset(&h->fmh_keys[1], 0xFF, sizeof(h->fmh_keys[1]));
		memset(h->fmh_keys[1].fmr_reserved, 0, sizeof(h->fmh_keys[1].fmr_reserved));
		ASSERT_EQ(f->f_op->unlocked_ioctl(f, FS_IOC_GETFSMAP, (unsigned long)u.u), 0);
		ASSERT_EQ(h->fmh_entries, 3u);
		auto *recs = (struct fsmap *)(u.k + sizeof(struct fsmap_head));
		got.assign(recs, recs + 3);
		fput(f);
	}, ext4_events({"ext4_fallocate_enter", "ext4_fallocate_exit", "ext4_punch_hole", "ext4_collapse_range",
			"ext4_insert_range", "ext4_zero_range", "ext4_getfsmap_low_key", "ext4_getfsmap_high_key",
			"ext4_getfsmap_mapping"}));
	// Replays the four operations that change the contents, in the order of the calls, since
	// collapse and insert shift the offsets of what follows. The preallocation past the end has no
	// counterpart here. The result is 14 * 4096 = 57344 bytes.
	model.replace(bs, 2 * bs, std::string(2 * bs, '\0'));
	model.erase(8 * bs, 4 * bs);
	model.insert(4 * bs, std::string(2 * bs, '\0'));
	model.replace(0, 6000, std::string(6000, '\0'));
	// The getfsmap events print the device as major:minor, so the comma from dev_of becomes a
	// colon.
	std::string devc = ranged.dev.substr(0, ranged.dev.find(',')) + ":" + ranged.dev.substr(ranged.dev.find(',') + 1);
	std::map<std::string, std::string> v = {
		{"dev", ranged.dev},
		{"devc", devc},
		{"ino", debugfs_number(img, "stat /r", "Inode: ")},
		{"size", debugfs_number(img, "stat /r", "Size: ")},
	};
	// The file is the model; the preallocated run is still one unwritten extent of eight
	// blocks, moved to block 14 by the collapse and the insert.
	EXPECT_EQ(v["size"], std::to_string(model.size()));
	EXPECT_TRUE(debugfs(img, "cat /r") == model);
	bool prealloc = false;
	for (const ex_line &e : debugfs_extents(img, "/r"))
		prealloc |= e.lstart == 14 && e.len == 8 && e.unwritten;
	EXPECT_TRUE(prealloc) << debugfs(img, "ex /r");
	// The records are the superblock, the descriptors and the reserved descriptor blocks
	// where dumpe2fs puts them.
	std::string dump = sh("dumpe2fs " + img + " 2>/dev/null").out;
	std::smatch m;
	ASSERT_TRUE(std::regex_search(dump, m, std::regex(R"(Primary superblock at 0, Group descriptors at 1-1\s+Reserved GDT blocks at 2-(\d+))")))
		<< dump;
	// The reserved blocks run from 2 to m[1] inclusive, so their count is m[1] - 1: a last block
	// of 9 would give 8.
	v["resv"] = std::to_string(std::stoull(m[1]) - 1);
	const u64 owners[3] = {EXT4_OWN_FS, EXT4_OWN_GDT, EXT4_OWN_RESV_GDT};
	const u64 starts[3] = {0, 1, 2};
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(got[i].fmr_owner, owners[i]);
		EXPECT_EQ(got[i].fmr_physical, starts[i] * bs);
		// The event prints the owner as a signed number, as the high key's "owner -1" shows, so
		// the constants are converted the same way.
		v["own" + std::to_string(i)] = std::to_string((long long)owners[i]);
	}
	EXPECT_EQ(got[2].fmr_length, std::stoull(v["resv"]) * bs);
	// Byte offsets are counts of 4096: 65536 is block 16 and 32768 is eight blocks. The high key's
	// 4503599627370495 is 2^52-1, the all-ones 64-bit value shifted down by the 12 bits of a
	// block. The getfsmap texts end in a newline of their own, on top of the one expect_lines
	// adds.
	const std::vector<expected_line> table = {
		{"ext4_fallocate_enter", "dev {dev} ino {ino} offset 65536 len 32768 mode KEEP_SIZE"},
		{"ext4_fallocate_exit", "dev {dev} ino {ino} pos 65536 blocks 8 ret 0"},
		{"ext4_punch_hole", "dev {dev} ino {ino} offset 4096 len 8192 mode "},
		{"ext4_collapse_range", "dev {dev} ino {ino} offset 32768 len 16384"},
		{"ext4_insert_range", "dev {dev} ino {ino} offset 16384 len 8192"},
		{"ext4_zero_range", "dev {dev} ino {ino} offset 0 len 6000 mode KEEP_SIZE|ZERO_RANGE"},
		// The keys in blocks; the user's all-ones device as its major and minor.
		{"ext4_getfsmap_low_key", "dev {devc} keydev 0:0 block 0 len 0 owner 0 flags 0x0\n"},
		{"ext4_getfsmap_high_key", "dev {devc} keydev 4095:1048575 block 4503599627370495 len 4503599627370495 "
					   "owner -1 flags 0xffffffff\n"},
		{"ext4_getfsmap_mapping", "dev {devc} keydev {devc} block 0 len 1 owner {own0} flags 0x10\n"},
		{"ext4_getfsmap_mapping", "dev {devc} keydev {devc} block 1 len 1 owner {own1} flags 0x10\n"},
		{"ext4_getfsmap_mapping", "dev {devc} keydev {devc} block 2 len {resv} owner {own2} flags 0x10\n"},
	};
	expect_lines(ranged.lines, table, v);
	std::string report;
	EXPECT_TRUE(e2fsck_clean(img, &report)) << report;

	// A shutdown records its mode once; the repeated request is silent.
	recorded_mount down(img, nullptr, [&](files_mount &fm) {
		user_memory um;
		struct file *f = fm.open("r", O_RDONLY);
		ASSERT_FALSE(IS_ERR(f));
		// The first request's mode is the one the row expects as "flags 1". The second asks for
		// another mode, so a second line would be a different one; it still has to return 0.
		u32 mode = GO_DOWN_FLUSH_LOG;
		EXPECT_EQ(ioc_u32(um, f, EXT4_IOC_GO_DOWN, &mode), 0);
		mode = GO_DOWN_NO_LOG_FLUSH;
		EXPECT_EQ(ioc_u32(um, f, EXT4_IOC_GO_DOWN, &mode), 0);
		fput(f);
	}, ext4_events({"ext4_shutdown"}));
	expect_lines(down.lines, {{"ext4_shutdown", "dev {dev} flags 1"}}, {{"dev", down.dev}});
	// expect_lines shows only that the line is present. Counting every line of the event, whatever
	// its flags, is what proves that the second request left none.
	EXPECT_EQ(std::count_if(down.lines.begin(), down.lines.end(),
				[](const std::string &l) { return l.rfind("ext4_shutdown:", 0) == 0; }),
		  1);
}
