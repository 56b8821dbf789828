// The "ext4" events as user space reads them from tracefs: every event listed, and each
// format file with the record's fields in order (type, name, size, signedness and a
// naturally aligned offset after the common header) and its print format.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../../../kernel/trace/tests/trace_core_fixture.h"

using trace_core_test::tracefs_mount;
using vfs_test::run_in_task;

// Compares the ext4 trace events, as a tracefs mount shows them, with a table of expected records.
// The test first counts and finds the events in available_events, then reads each one's format
// file, which fields_of turns into type, name, offset, size and signedness for a field-by-field
// comparison with kEvents. Sizes and signedness come from kTypes, so the event table holds only
// type and name. The declaration here gives the test one event symbol to refer to, so that it
// cannot link without the ext4 event definitions.
extern "C" struct trace_event_call event_ext4_error;

namespace {

// One expected field. The type is compared as text with the format file and is also the key into
// kTypes, so spelling matters: "unsigned" and "unsigned int" have the same size but are separate
// keys, and swapping one for the other fails the test. A type not yet used by any record needs a
// row in kTypes as well.
struct field {
	const char *type;
	const char *name;
};

// What one event must show to user space. Adding, removing or renaming an event in the kernel
// means changing the table of these too, since the test holds both the total count and each name.
struct event_format {
	// The bare event name. It is used to build the "ext4:" entry in the event list, the directory
	// under events/ext4 and the first line of the format file.
	const char *name;
	// The event's own fields in record order, without the common header's. Order counts because
	// the comparison goes by index, and it need not follow the order in the print format:
	// ext4_writepages stores writeback_index before sync_mode but prints it last.
	std::vector<field> fields;
	// The quoted format string exactly as the format file prints it, quotes included and arguments
	// left out. Trailing spaces count, as in ext4_request_blocks, and the \n in the fsmap entries
	// is a backslash and an n, not a newline. The raw strings use the delimiter f because some
	// texts contain a closing parenthesis right before the quote, such as "(blk = %u)", which
	// would end a plain raw string early.
	const char *print;
};

// The records of every event, as the volume's tools read them.
const std::vector<event_format> kEvents = {
	{"ext4_other_inode_update_time",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"ino_t", "orig_ino"}, {"uid_t", "uid"}, {"gid_t", "gid"}, {"__u16", "mode"}},
	 R"f("dev %d,%d orig_ino %lu ino %lu mode 0%o uid %u gid %u")f"},
	{"ext4_free_inode",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"uid_t", "uid"}, {"gid_t", "gid"}, {"__u64", "blocks"}, {"__u16", "mode"}},
	 R"f("dev %d,%d ino %lu mode 0%o uid %u gid %u blocks %llu")f"},
	{"ext4_request_inode",
	 {{"dev_t", "dev"}, {"ino_t", "dir"}, {"__u16", "mode"}},
	 R"f("dev %d,%d dir %lu mode 0%o")f"},
	{"ext4_allocate_inode",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"ino_t", "dir"}, {"__u16", "mode"}},
	 R"f("dev %d,%d ino %lu dir %lu mode 0%o")f"},
	{"ext4_evict_inode",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"int", "nlink"}},
	 R"f("dev %d,%d ino %lu nlink %d")f"},
	{"ext4_drop_inode",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"int", "drop"}},
	 R"f("dev %d,%d ino %lu drop %d")f"},
	{"ext4_nfs_commit_metadata",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}},
	 R"f("dev %d,%d ino %lu")f"},
	{"ext4_mark_inode_dirty",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"unsigned long", "ip"}},
	 R"f("dev %d,%d ino %lu caller %pS")f"},
	{"ext4_begin_ordered_truncate",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"loff_t", "new_size"}},
	 R"f("dev %d,%d ino %lu new_size %lld")f"},
	{"ext4_write_begin",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"loff_t", "pos"}, {"unsigned int", "len"}, {"unsigned int", "flags"}},
	 R"f("dev %d,%d ino %lu pos %lld len %u flags %u")f"},
	{"ext4_da_write_begin",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"loff_t", "pos"}, {"unsigned int", "len"}, {"unsigned int", "flags"}},
	 R"f("dev %d,%d ino %lu pos %lld len %u flags %u")f"},
	{"ext4_write_end",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"loff_t", "pos"}, {"unsigned int", "len"}, {"unsigned int", "copied"}},
	 R"f("dev %d,%d ino %lu pos %lld len %u copied %u")f"},
	{"ext4_journalled_write_end",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"loff_t", "pos"}, {"unsigned int", "len"}, {"unsigned int", "copied"}},
	 R"f("dev %d,%d ino %lu pos %lld len %u copied %u")f"},
	{"ext4_da_write_end",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"loff_t", "pos"}, {"unsigned int", "len"}, {"unsigned int", "copied"}},
	 R"f("dev %d,%d ino %lu pos %lld len %u copied %u")f"},
	{"ext4_writepages",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"long", "nr_to_write"}, {"long", "pages_skipped"}, {"loff_t", "range_start"}, {"loff_t", "range_end"}, {"pgoff_t", "writeback_index"}, {"int", "sync_mode"}, {"char", "for_kupdate"}, {"char", "range_cyclic"}},
	 R"f("dev %d,%d ino %lu nr_to_write %ld pages_skipped %ld range_start %lld range_end %lld sync_mode %d for_kupdate %d range_cyclic %d writeback_index %lu")f"},
	{"ext4_da_write_pages",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"pgoff_t", "first_page"}, {"long", "nr_to_write"}, {"int", "sync_mode"}},
	 R"f("dev %d,%d ino %lu first_page %lu nr_to_write %ld sync_mode %d")f"},
	{"ext4_da_write_pages_extent",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"__u64", "lblk"}, {"__u32", "len"}, {"__u32", "flags"}},
	 R"f("dev %d,%d ino %lu lblk %llu len %u flags %s")f"},
	{"ext4_writepages_result",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"int", "ret"}, {"int", "pages_written"}, {"long", "pages_skipped"}, {"pgoff_t", "writeback_index"}, {"int", "sync_mode"}},
	 R"f("dev %d,%d ino %lu ret %d pages_written %d pages_skipped %ld sync_mode %d writeback_index %lu")f"},
	{"ext4_writepage",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"pgoff_t", "index"}},
	 R"f("dev %d,%d ino %lu page_index %lu")f"},
	{"ext4_readpage",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"pgoff_t", "index"}},
	 R"f("dev %d,%d ino %lu page_index %lu")f"},
	{"ext4_releasepage",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"pgoff_t", "index"}},
	 R"f("dev %d,%d ino %lu page_index %lu")f"},
	{"ext4_invalidatepage",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"pgoff_t", "index"}, {"unsigned int", "offset"}, {"unsigned int", "length"}},
	 R"f("dev %d,%d ino %lu page_index %lu offset %u length %u")f"},
	{"ext4_journalled_invalidatepage",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"pgoff_t", "index"}, {"unsigned int", "offset"}, {"unsigned int", "length"}},
	 R"f("dev %d,%d ino %lu page_index %lu offset %u length %u")f"},
	{"ext4_discard_blocks",
	 {{"dev_t", "dev"}, {"__u64", "blk"}, {"__u64", "count"}},
	 R"f("dev %d,%d blk %llu count %llu")f"},
	{"ext4_mb_new_inode_pa",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"__u64", "pa_pstart"}, {"__u64", "pa_lstart"}, {"__u32", "pa_len"}},
	 R"f("dev %d,%d ino %lu pstart %llu len %u lstart %llu")f"},
	{"ext4_mb_new_group_pa",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"__u64", "pa_pstart"}, {"__u64", "pa_lstart"}, {"__u32", "pa_len"}},
	 R"f("dev %d,%d ino %lu pstart %llu len %u lstart %llu")f"},
	{"ext4_mb_release_inode_pa",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"__u64", "block"}, {"__u32", "count"}},
	 R"f("dev %d,%d ino %lu block %llu count %u")f"},
	{"ext4_mb_release_group_pa",
	 {{"dev_t", "dev"}, {"__u64", "pa_pstart"}, {"__u32", "pa_len"}},
	 R"f("dev %d,%d pstart %llu len %u")f"},
	{"ext4_discard_preallocations",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}},
	 R"f("dev %d,%d ino %lu")f"},
	{"ext4_mb_discard_preallocations",
	 {{"dev_t", "dev"}, {"int", "needed"}},
	 R"f("dev %d,%d needed %d")f"},
	{"ext4_request_blocks",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"unsigned int", "len"}, {"__u32", "logical"}, {"__u32", "lleft"}, {"__u32", "lright"}, {"__u64", "goal"}, {"__u64", "pleft"}, {"__u64", "pright"}, {"unsigned int", "flags"}},
	 R"f("dev %d,%d ino %lu flags %s len %u lblk %u goal %llu lleft %u lright %u pleft %llu pright %llu ")f"},
	{"ext4_allocate_blocks",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"__u64", "block"}, {"unsigned int", "len"}, {"__u32", "logical"}, {"__u32", "lleft"}, {"__u32", "lright"}, {"__u64", "goal"}, {"__u64", "pleft"}, {"__u64", "pright"}, {"unsigned int", "flags"}},
	 R"f("dev %d,%d ino %lu flags %s len %u block %llu lblk %u goal %llu lleft %u lright %u pleft %llu pright %llu")f"},
	{"ext4_free_blocks",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"__u64", "block"}, {"unsigned long", "count"}, {"int", "flags"}, {"__u16", "mode"}},
	 R"f("dev %d,%d ino %lu mode 0%o block %llu count %lu flags %s")f"},
	{"ext4_sync_file_enter",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"ino_t", "parent"}, {"int", "datasync"}},
	 R"f("dev %d,%d ino %lu parent %lu datasync %d ")f"},
	{"ext4_sync_file_exit",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"int", "ret"}},
	 R"f("dev %d,%d ino %lu ret %d")f"},
	{"ext4_sync_fs",
	 {{"dev_t", "dev"}, {"int", "wait"}},
	 R"f("dev %d,%d wait %d")f"},
	{"ext4_alloc_da_blocks",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"unsigned int", "data_blocks"}},
	 R"f("dev %d,%d ino %lu reserved_data_blocks %u")f"},
	{"ext4_mballoc_alloc",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"__u32", "orig_logical"}, {"int", "orig_start"}, {"__u32", "orig_group"}, {"int", "orig_len"}, {"__u32", "goal_logical"}, {"int", "goal_start"}, {"__u32", "goal_group"}, {"int", "goal_len"}, {"__u32", "result_logical"}, {"int", "result_start"}, {"__u32", "result_group"}, {"int", "result_len"}, {"__u16", "found"}, {"__u16", "groups"}, {"__u16", "buddy"}, {"__u16", "flags"}, {"__u16", "tail"}, {"__u8", "cr"}},
	 R"f("dev %d,%d inode %lu orig %u/%d/%u@%u goal %u/%d/%u@%u result %u/%d/%u@%u blks %u grps %u cr %u flags %s tail %u broken %u")f"},
	{"ext4_mballoc_prealloc",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"__u32", "orig_logical"}, {"int", "orig_start"}, {"__u32", "orig_group"}, {"int", "orig_len"}, {"__u32", "result_logical"}, {"int", "result_start"}, {"__u32", "result_group"}, {"int", "result_len"}},
	 R"f("dev %d,%d inode %lu orig %u/%d/%u@%u result %u/%d/%u@%u")f"},
	{"ext4_mballoc_discard",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"int", "result_start"}, {"__u32", "result_group"}, {"int", "result_len"}},
	 R"f("dev %d,%d inode %lu extent %u/%d/%d ")f"},
	{"ext4_mballoc_free",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"int", "result_start"}, {"__u32", "result_group"}, {"int", "result_len"}},
	 R"f("dev %d,%d inode %lu extent %u/%d/%d ")f"},
	{"ext4_forget",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"__u64", "block"}, {"int", "is_metadata"}, {"__u16", "mode"}},
	 R"f("dev %d,%d ino %lu mode 0%o is_metadata %d block %llu")f"},
	{"ext4_da_update_reserve_space",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"__u64", "i_blocks"}, {"int", "used_blocks"}, {"int", "reserved_data_blocks"}, {"int", "quota_claim"}, {"__u16", "mode"}},
	 R"f("dev %d,%d ino %lu mode 0%o i_blocks %llu used_blocks %d reserved_data_blocks %d quota_claim %d")f"},
	{"ext4_da_reserve_space",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"__u64", "i_blocks"}, {"int", "reserved_data_blocks"}, {"__u16", "mode"}},
	 R"f("dev %d,%d ino %lu mode 0%o i_blocks %llu reserved_data_blocks %d")f"},
	{"ext4_da_release_space",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"__u64", "i_blocks"}, {"int", "freed_blocks"}, {"int", "reserved_data_blocks"}, {"__u16", "mode"}},
	 R"f("dev %d,%d ino %lu mode 0%o i_blocks %llu freed_blocks %d reserved_data_blocks %d")f"},
	{"ext4_mb_bitmap_load",
	 {{"dev_t", "dev"}, {"__u32", "group"}},
	 R"f("dev %d,%d group %u")f"},
	{"ext4_mb_buddy_bitmap_load",
	 {{"dev_t", "dev"}, {"__u32", "group"}},
	 R"f("dev %d,%d group %u")f"},
	{"ext4_read_block_bitmap_load",
	 {{"dev_t", "dev"}, {"__u32", "group"}},
	 R"f("dev %d,%d group %u")f"},
	{"ext4_load_inode_bitmap",
	 {{"dev_t", "dev"}, {"__u32", "group"}},
	 R"f("dev %d,%d group %u")f"},
	{"ext4_direct_IO_enter",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"loff_t", "pos"}, {"unsigned long", "len"}, {"int", "rw"}},
	 R"f("dev %d,%d ino %lu pos %lld len %lu rw %d")f"},
	{"ext4_direct_IO_exit",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"loff_t", "pos"}, {"unsigned long", "len"}, {"int", "rw"}, {"int", "ret"}},
	 R"f("dev %d,%d ino %lu pos %lld len %lu rw %d ret %d")f"},
	{"ext4_fallocate_enter",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"loff_t", "offset"}, {"loff_t", "len"}, {"int", "mode"}},
	 R"f("dev %d,%d ino %lu offset %lld len %lld mode %s")f"},
	{"ext4_punch_hole",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"loff_t", "offset"}, {"loff_t", "len"}, {"int", "mode"}},
	 R"f("dev %d,%d ino %lu offset %lld len %lld mode %s")f"},
	{"ext4_zero_range",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"loff_t", "offset"}, {"loff_t", "len"}, {"int", "mode"}},
	 R"f("dev %d,%d ino %lu offset %lld len %lld mode %s")f"},
	{"ext4_fallocate_exit",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"loff_t", "pos"}, {"unsigned int", "blocks"}, {"int", "ret"}},
	 R"f("dev %d,%d ino %lu pos %lld blocks %u ret %d")f"},
	{"ext4_unlink_enter",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"ino_t", "parent"}, {"loff_t", "size"}},
	 R"f("dev %d,%d ino %lu size %lld parent %lu")f"},
	{"ext4_unlink_exit",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"int", "ret"}},
	 R"f("dev %d,%d ino %lu ret %d")f"},
	{"ext4_truncate_enter",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"__u64", "blocks"}},
	 R"f("dev %d,%d ino %lu blocks %llu")f"},
	{"ext4_truncate_exit",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"__u64", "blocks"}},
	 R"f("dev %d,%d ino %lu blocks %llu")f"},
	{"ext4_ext_convert_to_initialized_enter",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"ext4_lblk_t", "m_lblk"}, {"unsigned", "m_len"}, {"ext4_lblk_t", "u_lblk"}, {"unsigned", "u_len"}, {"ext4_fsblk_t", "u_pblk"}},
	 R"f("dev %d,%d ino %lu m_lblk %u m_len %u u_lblk %u u_len %u u_pblk %llu")f"},
	{"ext4_ext_convert_to_initialized_fastpath",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"ext4_lblk_t", "m_lblk"}, {"unsigned", "m_len"}, {"ext4_lblk_t", "u_lblk"}, {"unsigned", "u_len"}, {"ext4_fsblk_t", "u_pblk"}, {"ext4_lblk_t", "i_lblk"}, {"unsigned", "i_len"}, {"ext4_fsblk_t", "i_pblk"}},
	 R"f("dev %d,%d ino %lu m_lblk %u m_len %u u_lblk %u u_len %u u_pblk %llu i_lblk %u i_len %u i_pblk %llu ")f"},
	{"ext4_ext_map_blocks_enter",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"ext4_lblk_t", "lblk"}, {"unsigned int", "len"}, {"unsigned int", "flags"}},
	 R"f("dev %d,%d ino %lu lblk %u len %u flags %s")f"},
	{"ext4_ind_map_blocks_enter",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"ext4_lblk_t", "lblk"}, {"unsigned int", "len"}, {"unsigned int", "flags"}},
	 R"f("dev %d,%d ino %lu lblk %u len %u flags %s")f"},
	{"ext4_ext_map_blocks_exit",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"unsigned int", "flags"}, {"ext4_fsblk_t", "pblk"}, {"ext4_lblk_t", "lblk"}, {"unsigned int", "len"}, {"unsigned int", "mflags"}, {"int", "ret"}},
	 R"f("dev %d,%d ino %lu flags %s lblk %u pblk %llu len %u mflags %s ret %d")f"},
	{"ext4_ind_map_blocks_exit",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"unsigned int", "flags"}, {"ext4_fsblk_t", "pblk"}, {"ext4_lblk_t", "lblk"}, {"unsigned int", "len"}, {"unsigned int", "mflags"}, {"int", "ret"}},
	 R"f("dev %d,%d ino %lu flags %s lblk %u pblk %llu len %u mflags %s ret %d")f"},
	{"ext4_ext_load_extent",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"ext4_fsblk_t", "pblk"}, {"ext4_lblk_t", "lblk"}},
	 R"f("dev %d,%d ino %lu lblk %u pblk %llu")f"},
	{"ext4_load_inode",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}},
	 R"f("dev %d,%d ino %ld")f"},
	{"ext4_journal_start",
	 {{"dev_t", "dev"}, {"unsigned long", "ip"}, {"int", "blocks"}, {"int", "rsv_blocks"}},
	 R"f("dev %d,%d blocks, %d rsv_blocks, %d caller %pS")f"},
	{"ext4_journal_start_reserved",
	 {{"dev_t", "dev"}, {"unsigned long", "ip"}, {"int", "blocks"}},
	 R"f("dev %d,%d blocks, %d caller %pS")f"},
	{"ext4_trim_extent",
	 {{"int", "dev_major"}, {"int", "dev_minor"}, {"__u32", "group"}, {"int", "start"}, {"int", "len"}},
	 R"f("dev %d,%d group %u, start %d, len %d")f"},
	{"ext4_trim_all_free",
	 {{"int", "dev_major"}, {"int", "dev_minor"}, {"__u32", "group"}, {"int", "start"}, {"int", "len"}},
	 R"f("dev %d,%d group %u, start %d, len %d")f"},
	{"ext4_ext_handle_unwritten_extents",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"int", "flags"}, {"ext4_lblk_t", "lblk"}, {"ext4_fsblk_t", "pblk"}, {"unsigned int", "len"}, {"unsigned int", "allocated"}, {"ext4_fsblk_t", "newblk"}},
	 R"f("dev %d,%d ino %lu m_lblk %u m_pblk %llu m_len %u flags %s allocated %d newblock %llu")f"},
	{"ext4_get_implied_cluster_alloc_exit",
	 {{"dev_t", "dev"}, {"unsigned int", "flags"}, {"ext4_lblk_t", "lblk"}, {"ext4_fsblk_t", "pblk"}, {"unsigned int", "len"}, {"int", "ret"}},
	 R"f("dev %d,%d m_lblk %u m_pblk %llu m_len %u m_flags %s ret %d")f"},
	{"ext4_ext_put_in_cache",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"ext4_lblk_t", "lblk"}, {"unsigned int", "len"}, {"ext4_fsblk_t", "start"}},
	 R"f("dev %d,%d ino %lu lblk %u len %u start %llu")f"},
	{"ext4_ext_in_cache",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"ext4_lblk_t", "lblk"}, {"int", "ret"}},
	 R"f("dev %d,%d ino %lu lblk %u ret %d")f"},
	{"ext4_find_delalloc_range",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"ext4_lblk_t", "from"}, {"ext4_lblk_t", "to"}, {"int", "reverse"}, {"int", "found"}, {"ext4_lblk_t", "found_blk"}},
	 R"f("dev %d,%d ino %lu from %u to %u reverse %d found %d (blk = %u)")f"},
	{"ext4_get_reserved_cluster_alloc",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"ext4_lblk_t", "lblk"}, {"unsigned int", "len"}},
	 R"f("dev %d,%d ino %lu lblk %u len %u")f"},
	{"ext4_ext_show_extent",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"ext4_fsblk_t", "pblk"}, {"ext4_lblk_t", "lblk"}, {"unsigned short", "len"}},
	 R"f("dev %d,%d ino %lu lblk %u pblk %llu len %u")f"},
	{"ext4_remove_blocks",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"ext4_lblk_t", "from"}, {"ext4_lblk_t", "to"}, {"ext4_fsblk_t", "ee_pblk"}, {"ext4_lblk_t", "ee_lblk"}, {"unsigned short", "ee_len"}, {"ext4_fsblk_t", "pc_pclu"}, {"ext4_lblk_t", "pc_lblk"}, {"int", "pc_state"}},
	 R"f("dev %d,%d ino %lu extent [%u(%llu), %u]from %u to %u partial [pclu %lld lblk %u state %d]")f"},
	{"ext4_ext_rm_leaf",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"ext4_lblk_t", "start"}, {"ext4_lblk_t", "ee_lblk"}, {"ext4_fsblk_t", "ee_pblk"}, {"short", "ee_len"}, {"ext4_fsblk_t", "pc_pclu"}, {"ext4_lblk_t", "pc_lblk"}, {"int", "pc_state"}},
	 R"f("dev %d,%d ino %lu start_lblk %u last_extent [%u(%llu), %u]partial [pclu %lld lblk %u state %d]")f"},
	{"ext4_ext_rm_idx",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"ext4_fsblk_t", "pblk"}},
	 R"f("dev %d,%d ino %lu index_pblk %llu")f"},
	{"ext4_ext_remove_space",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"ext4_lblk_t", "start"}, {"ext4_lblk_t", "end"}, {"int", "depth"}},
	 R"f("dev %d,%d ino %lu since %u end %u depth %d")f"},
	{"ext4_ext_remove_space_done",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"ext4_lblk_t", "start"}, {"ext4_lblk_t", "end"}, {"int", "depth"}, {"ext4_fsblk_t", "pc_pclu"}, {"ext4_lblk_t", "pc_lblk"}, {"int", "pc_state"}, {"unsigned short", "eh_entries"}},
	 R"f("dev %d,%d ino %lu since %u end %u depth %d partial [pclu %lld lblk %u state %d] remaining_entries %u")f"},
	{"ext4_es_insert_extent",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"ext4_lblk_t", "lblk"}, {"ext4_lblk_t", "len"}, {"ext4_fsblk_t", "pblk"}, {"char", "status"}},
	 R"f("dev %d,%d ino %lu es [%u/%u) mapped %llu status %s")f"},
	{"ext4_es_cache_extent",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"ext4_lblk_t", "lblk"}, {"ext4_lblk_t", "len"}, {"ext4_fsblk_t", "pblk"}, {"char", "status"}},
	 R"f("dev %d,%d ino %lu es [%u/%u) mapped %llu status %s")f"},
	{"ext4_es_remove_extent",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"loff_t", "lblk"}, {"loff_t", "len"}},
	 R"f("dev %d,%d ino %lu es [%lld/%lld)")f"},
	{"ext4_es_find_extent_range_enter",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"ext4_lblk_t", "lblk"}},
	 R"f("dev %d,%d ino %lu lblk %u")f"},
	{"ext4_es_find_extent_range_exit",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"ext4_lblk_t", "lblk"}, {"ext4_lblk_t", "len"}, {"ext4_fsblk_t", "pblk"}, {"char", "status"}},
	 R"f("dev %d,%d ino %lu es [%u/%u) mapped %llu status %s")f"},
	{"ext4_es_lookup_extent_enter",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"ext4_lblk_t", "lblk"}},
	 R"f("dev %d,%d ino %lu lblk %u")f"},
	{"ext4_es_lookup_extent_exit",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"ext4_lblk_t", "lblk"}, {"ext4_lblk_t", "len"}, {"ext4_fsblk_t", "pblk"}, {"char", "status"}, {"int", "found"}},
	 R"f("dev %d,%d ino %lu found %d [%u/%u) %llu %s")f"},
	{"ext4_es_shrink_count",
	 {{"dev_t", "dev"}, {"int", "nr_to_scan"}, {"int", "cache_cnt"}},
	 R"f("dev %d,%d nr_to_scan %d cache_cnt %d")f"},
	{"ext4_es_shrink_scan_enter",
	 {{"dev_t", "dev"}, {"int", "nr_to_scan"}, {"int", "cache_cnt"}},
	 R"f("dev %d,%d nr_to_scan %d cache_cnt %d")f"},
	{"ext4_es_shrink_scan_exit",
	 {{"dev_t", "dev"}, {"int", "nr_shrunk"}, {"int", "cache_cnt"}},
	 R"f("dev %d,%d nr_shrunk %d cache_cnt %d")f"},
	{"ext4_collapse_range",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"loff_t", "offset"}, {"loff_t", "len"}},
	 R"f("dev %d,%d ino %lu offset %lld len %lld")f"},
	{"ext4_insert_range",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"loff_t", "offset"}, {"loff_t", "len"}},
	 R"f("dev %d,%d ino %lu offset %lld len %lld")f"},
	{"ext4_es_shrink",
	 {{"dev_t", "dev"}, {"int", "nr_shrunk"}, {"unsigned long long", "scan_time"}, {"int", "nr_skipped"}, {"int", "retried"}},
	 R"f("dev %d,%d nr_shrunk %d, scan_time %llu nr_skipped %d retried %d")f"},
	{"ext4_es_insert_delayed_block",
	 {{"dev_t", "dev"}, {"ino_t", "ino"}, {"ext4_lblk_t", "lblk"}, {"ext4_lblk_t", "len"}, {"ext4_fsblk_t", "pblk"}, {"char", "status"}, {"bool", "allocated"}},
	 R"f("dev %d,%d ino %lu es [%u/%u) mapped %llu status %s allocated %d")f"},
	{"ext4_fsmap_low_key",
	 {{"dev_t", "dev"}, {"dev_t", "keydev"}, {"u32", "agno"}, {"u64", "bno"}, {"u64", "len"}, {"u64", "owner"}},
	 R"f("dev %d:%d keydev %d:%d agno %u bno %llu len %llu owner %lld\n")f"},
	{"ext4_fsmap_high_key",
	 {{"dev_t", "dev"}, {"dev_t", "keydev"}, {"u32", "agno"}, {"u64", "bno"}, {"u64", "len"}, {"u64", "owner"}},
	 R"f("dev %d:%d keydev %d:%d agno %u bno %llu len %llu owner %lld\n")f"},
	{"ext4_fsmap_mapping",
	 {{"dev_t", "dev"}, {"dev_t", "keydev"}, {"u32", "agno"}, {"u64", "bno"}, {"u64", "len"}, {"u64", "owner"}},
	 R"f("dev %d:%d keydev %d:%d agno %u bno %llu len %llu owner %lld\n")f"},
	{"ext4_getfsmap_low_key",
	 {{"dev_t", "dev"}, {"dev_t", "keydev"}, {"u64", "block"}, {"u64", "len"}, {"u64", "owner"}, {"u64", "flags"}},
	 R"f("dev %d:%d keydev %d:%d block %llu len %llu owner %lld flags 0x%llx\n")f"},
	{"ext4_getfsmap_high_key",
	 {{"dev_t", "dev"}, {"dev_t", "keydev"}, {"u64", "block"}, {"u64", "len"}, {"u64", "owner"}, {"u64", "flags"}},
	 R"f("dev %d:%d keydev %d:%d block %llu len %llu owner %lld flags 0x%llx\n")f"},
	{"ext4_getfsmap_mapping",
	 {{"dev_t", "dev"}, {"dev_t", "keydev"}, {"u64", "block"}, {"u64", "len"}, {"u64", "owner"}, {"u64", "flags"}},
	 R"f("dev %d:%d keydev %d:%d block %llu len %llu owner %lld flags 0x%llx\n")f"},
	{"ext4_shutdown",
	 {{"dev_t", "dev"}, {"unsigned", "flags"}},
	 R"f("dev %d,%d flags %u")f"},
	{"ext4_error",
	 {{"dev_t", "dev"}, {"const char *", "function"}, {"unsigned", "line"}},
	 R"f("dev %d,%d function %s line %u")f"},
};

// Size and signedness of each type the records use, on this machine.
const std::map<std::string, std::pair<unsigned, int>> kTypes = {
	{"dev_t", {4, 0}},	   {"ino_t", {8, 0}},	     {"uid_t", {4, 0}},	       {"gid_t", {4, 0}},
	{"__u8", {1, 0}},	   {"__u16", {2, 0}},	     {"__u32", {4, 0}},	       {"__u64", {8, 0}},
	{"u32", {4, 0}},	   {"u64", {8, 0}},	     {"int", {4, 1}},	       {"unsigned int", {4, 0}},
	{"unsigned", {4, 0}},	   {"long", {8, 1}},	     {"unsigned long", {8, 0}}, {"loff_t", {8, 1}},
	{"pgoff_t", {8, 0}},	   {"char", {1, 0}},	     {"bool", {1, 0}},	       {"short", {2, 1}},
	{"unsigned short", {2, 0}}, {"ext4_lblk_t", {4, 0}}, {"ext4_fsblk_t", {8, 0}},
	{"unsigned long long", {8, 0}}, {"const char *", {8, 0}},
};

// One field as parsed from a format file, kept apart from the expected kind because it carries the
// layout the running kernel reports.
struct shown_field {
	std::string type, name;
	// Both in bytes. The offset counts from the start of the whole record, common header included,
	// so an event's first own field does not start at 0.
	unsigned offset, size;
	// 1 for a signed type and 0 for an unsigned one, as printed in the file and as stored in
	// kTypes.
	int is_signed;
};

// The event's own fields of a format file: the lines after the common header's.
std::vector<shown_field> fields_of(const std::string &format)
{
	// Stays empty when the text has no field lines, for instance when the read returned something
	// else. The caller compares the size with the expected count before indexing.
	std::vector<shown_field> out;
	std::stringstream in(format);
	// Each field is on a line of its own, for example a tab, "field:dev_t dev;", then "offset:8;",
	// "size:4;" and "signed:0;", each after a tab. That line is followed through the steps below.
	for (std::string l; std::getline(in, l);) {
		// Matching at position 0 with the leading tab skips the name, ID, format and print lines
		// as well as the blank separators.
		if (l.rfind("\tfield:", 0) != 0)
			continue;
		// The first semicolon ends the declaration. If there is none, find returns npos and the
		// semi + 1 below wraps to 0, so the scan starts at the line's beginning, matches nothing
		// and reports the line as a failure.
		size_t semi = l.find(';');
		// The tab and "field:" take 7 characters. In the example the semicolon is at index 16, so
		// 9 characters are taken: "dev_t dev".
		std::string decl = l.substr(7, semi - 7);
		// Splitting at the last space keeps types of several words whole: "unsigned long long
		// scan_time" gives the type "unsigned long long", and "const char * function" gives "const
		// char *".
		size_t sp = decl.rfind(' ');
		shown_field f;
		f.type = decl.substr(0, sp);
		f.name = decl.substr(sp + 1);
		// The common header's fields are told apart by their name prefix rather than by the blank
		// line that follows them. An event field whose name began with common_ would be dropped
		// here and show up as a wrong count.
		if (f.name.rfind("common_", 0) == 0)
			continue;
		// The scan starts just after the declaration's semicolon. A tab in a scanf format matches
		// any run of white space, even none, so only the labels, semicolons and numbers are held.
		// The result must be 3, one for each number converted.
		if (sscanf(l.c_str() + semi + 1, "\toffset:%u;\tsize:%u;\tsigned:%d;", &f.offset, &f.size, &f.is_signed) != 3)
			ADD_FAILURE() << l;
		// A line that failed to scan is still added. ADD_FAILURE does not return, and keeping the
		// entry leaves the later fields at their right index, so one bad line does not also
		// produce mismatches for the rest.
		out.push_back(f);
	}
	return out;
}

} // namespace

// Goes from the list of events to each format file. Most checks are EXPECTs so that one run
// reports as many differences as it can; the ASSERTs stand where going on would index or
// dereference something that is not there, or would parse the wrong text.
TEST(Ext4TraceFormats, EveryEventIsListedWithItsFieldsAndPrintFormat)
{
	// Refers to the event from outside the ext4 table, which ties this test to the event
	// definitions at link time, and requires its class to be set before any file is read. It runs
	// outside the task, so a failure here ends the test at once.
	ASSERT_NE(event_ext4_error.class_, nullptr);
	// The lambda captures nothing and works only on the tables at namespace scope. An ASSERT
	// inside it returns from the lambda, so a fatal mismatch in one event also skips the events
	// after it.
	run_in_task([] {
		// Lives to the end of the lambda, as the later reads all go through this mount.
		tracefs_mount m;
		// One "system:event" entry to a line, for the events of all systems, not only ext4.
		std::string available = m.read("available_events");
		size_t listed = 0;
		// Counts the entries of the ext4 system. An event's own name has an underscore after ext4,
		// not a colon, so "ext4:ext4_error" counts once. Searching again from at + 1 moves past
		// the last hit and ends at npos.
		for (size_t at = available.find("ext4:"); at != std::string::npos; at = available.find("ext4:", at + 1))
			listed++;
		// Finds events the table does not know. The name search below proves that nothing in the
		// table is missing; with equal counts as well, the two sets agree.
		EXPECT_EQ(listed, kEvents.size()) << available;
		for (const event_format &ev : kEvents) {
			SCOPED_TRACE(ev.name);
			// The newline closes the name. Without it, "ext4:ext4_writepage" would be found inside
			// "ext4:ext4_writepages" even if the shorter event were gone.
			EXPECT_NE(available.find(std::string("ext4:") + ev.name + "\n"), std::string::npos);
			std::string format = m.read(std::string("events/ext4/") + ev.name + "/format");
			// The text must open with the event's name followed by the ID label. The number itself
			// is left unchecked, since it is given out when events are registered. This is fatal
			// because anything else, such as the text of a failed read, would make the field
			// checks below meaningless.
			ASSERT_EQ(format.rfind(std::string("name: ") + ev.name + "\nID: ", 0), 0u) << format;
			std::vector<shown_field> got = fields_of(format);
			// Fatal, because the loop below uses one index for both lists and would run past the
			// shorter one.
			ASSERT_EQ(got.size(), ev.fields.size()) << format;
			// The first byte the next field may occupy. It starts at the end of the common header
			// and then moves along with the fields.
			unsigned end = 8; // the common header
			for (size_t i = 0; i < got.size(); i++) {
				SCOPED_TRACE(ev.fields[i].name);
				EXPECT_EQ(got[i].type, ev.fields[i].type);
				EXPECT_EQ(got[i].name, ev.fields[i].name);
				// Looked up by the expected type rather than the one shown, so a wrong type in the
				// file still gets its size and sign compared with what the record should have.
				auto t = kTypes.find(ev.fields[i].type);
				// A type without a row in kTypes would leave t at the end of the map, and the two
				// reads through it below would be invalid.
				ASSERT_NE(t, kTypes.end());
				EXPECT_EQ(got[i].size, t->second.first);
				// Not to be guessed from the C name: kTypes has int, long, short and loff_t as
				// signed, but char as unsigned, which shows in fields such as the status of the
				// ext4_es events.
				EXPECT_EQ(got[i].is_signed, t->second.second);
				// At least, not exactly, because alignment leaves gaps. In ext4_error, dev fills
				// bytes 8 to 11, the 8-byte function pointer then has to start at 16 or later, and
				// line follows it at 24 or later. An offset below end would mean that two fields
				// overlap or are out of order.
				EXPECT_GE(got[i].offset, end);
				// The sizes in kTypes are 1, 2, 4 and 8, and on this machine each of these types
				// is aligned to its own size, so the remainder must be 0. A tool that reads the
				// record through a plain C struct depends on this.
				EXPECT_EQ(got[i].offset % got[i].size, 0u);
				// For dev at offset 8 with size 4 this gives 12, the lower bound for the next
				// field.
				end = got[i].offset + got[i].size;
			}
			// The leading newline ties the match to the start of a line. The comma and space after
			// the closing quote show that the format string ends there and that arguments follow,
			// so extra text at the end of the string is caught. The arguments themselves are not
			// compared.
			std::string print = std::string("\nprint fmt: ") + ev.print + ", ";
			EXPECT_NE(format.find(print), std::string::npos) << format;
			// A reader that takes the file line by line needs the last line ended too. The name
			// check above has already shown that the text is not empty, so back() has a character
			// to return.
			EXPECT_EQ(format.back(), '\n');
			// Every event can be switched on by itself.
			EXPECT_EQ(m.read(std::string("events/ext4/") + ev.name + "/enable"), "0\n");
		}
		// The switch for the whole ext4 group. It reads 0 only while none of its events is on,
		// which agrees with the separate switches read in the loop; nothing in this test writes to
		// them.
		EXPECT_EQ(m.read("events/ext4/enable"), "0\n");
	});
}
