/* Per-task accounting records and the memory snapshots of the "TASKSTATS" generic-netlink
 * family: the commands, their attributes and the records the replies carry. */
#ifndef UAPI_OMBRI_TASKSTATS_H
#define UAPI_OMBRI_TASKSTATS_H

#include <uapi/ombri/types.h>

/* Defines what a program and the kernel exchange over this netlink family. A client finds the
   family by its name, sends one of the GET commands with request attributes, and reads a record
   out of the reply's attributes. There is one record for detailed accounting, one for a process's
   memory and one for the whole system's memory, and each begins with a version the reader can
   check before using later fields. Command numbers, attribute numbers and offsets are all part of
   the interface, so existing ones must not shift. */
#define TASKSTATS_GENL_NAME "TASKSTATS"
#define TASKSTATS_GENL_VERSION 0x1
#define TASKSTATS_VERSION 9
#define TASKSTATS2_VERSION 2
#define SYSSTATS_VERSION 1
#define TS_COMM_LEN 32

/* ac_flag */
#define AFORK 0x01
#define ASU 0x02
#define ACORE 0x08
#define AXSIG 0x10

/* Grows only at its end: later additions such as the freepages and thrashing counters follow the
   older fields, leaving earlier offsets alone. The count and delay_total pairs give a mean wait
   when divided, but a count can be zero. */
struct taskstats {
	__u16 version;
	__u32 ac_exitcode;
	__u8 ac_flag;
	__u8 ac_nice;
	/* The two bytes before this end at offset 10. Forced alignment puts it at 16 even in an ABI
	   that aligns 64-bit integers to 4 bytes, where it would otherwise land at 12. */
	__u64 cpu_count __attribute__((aligned(8)));
	__u64 cpu_delay_total;
	__u64 blkio_count;
	__u64 blkio_delay_total;
	__u64 swapin_count;
	__u64 swapin_delay_total;
	__u64 cpu_run_real_total;
	__u64 cpu_run_virtual_total;
	char ac_comm[TS_COMM_LEN];
	__u8 ac_sched __attribute__((aligned(8)));
	__u8 ac_pad[3];
	/* ac_pad ends at 116, and the alignment moves this to 120; without it a 4-byte field would sit
	   right at 116. */
	__u32 ac_uid __attribute__((aligned(8)));
	__u32 ac_gid;
	__u32 ac_pid;
	__u32 ac_ppid;
	__u32 ac_btime;
	/* Moves from 140, where ac_btime ends, to 144 in every ABI. */
	__u64 ac_etime __attribute__((aligned(8)));
	__u64 ac_utime;
	__u64 ac_stime;
	__u64 ac_minflt;
	__u64 ac_majflt;
	__u64 coremem;
	__u64 virtmem;
	__u64 hiwater_rss;
	__u64 hiwater_vm;
	__u64 read_char;
	__u64 write_char;
	__u64 read_syscalls;
	__u64 write_syscalls;
	__u64 read_bytes;
	__u64 write_bytes;
	__u64 cancelled_write_bytes;
	__u64 nvcsw;
	__u64 nivcsw;
	__u64 ac_utimescaled;
	__u64 ac_stimescaled;
	__u64 cpu_scaled_run_real_total;
	__u64 freepages_count;
	__u64 freepages_delay_total;
	__u64 thrashing_count;
	__u64 thrashing_delay_total;
};

/* One process's memory at a glance (sizes in KiB). */
struct taskstats2 {
	__u16 version;
	__s16 oom_score;
	/* Completes the first 8 bytes (2 + 2 + 4), so anon_rss follows at 8 without a gap. */
	__u32 pid;
	__u64 anon_rss;
	__u64 file_rss;
	__u64 swap_rss;
	__u64 shmem_rss;
	__u64 unreclaimable;
	__u64 utime;
	__u64 stime;
	__u64 cutime;
	__u64 cstime;
	__u32 uid;
	__u32 ppid;
	char name[32];
	char state[32];
};

/* The system's memory at a glance (KiB but for the version). */
struct sys_memstats {
	/* 64 bits wide, unlike the 16-bit version of the two task records, so it has to be read
	   through this type. */
	__u64 version;
	__u64 memtotal;
	__u64 vmalloc_total;
	__u64 reclaimable;
	__u64 zram_compressed;
	__u64 swap_used;
	__u64 swap_total;
	__u64 unreclaimable;
	__u64 buffer;
	__u64 slab_reclaimable;
	__u64 slab_unreclaimable;
	__u64 free_cma;
	__u64 file_mapped;
	__u64 swapcache;
	__u64 pagetable;
	__u64 kernelstack;
	__u64 shmem;
	/* Starts four groups of the same five counters, one per zone. Each group takes 40 bytes, which
	   puts them at 136, 176, 216 and 256 and ends the record at 296. */
	__u64 dma_nr_free_pages;
	__u64 dma_nr_active_anon;
	__u64 dma_nr_inactive_anon;
	__u64 dma_nr_active_file;
	__u64 dma_nr_inactive_file;
	__u64 normal_nr_free_pages;
	__u64 normal_nr_active_anon;
	__u64 normal_nr_inactive_anon;
	__u64 normal_nr_active_file;
	__u64 normal_nr_inactive_file;
	__u64 movable_nr_free_pages;
	__u64 movable_nr_active_anon;
	__u64 movable_nr_inactive_anon;
	__u64 movable_nr_active_file;
	__u64 movable_nr_inactive_file;
	__u64 highmem_nr_free_pages;
	__u64 highmem_nr_active_anon;
	__u64 highmem_nr_inactive_anon;
	__u64 highmem_nr_active_file;
	__u64 highmem_nr_inactive_file;
};

/* Values are written out because they travel in messages; the gaps at 4 and 7 must not be closed
   by renumbering. */
enum {
	TASKSTATS_CMD_UNSPEC = 0,
	TASKSTATS_CMD_GET = 1,
	TASKSTATS_CMD_NEW = 2,
	TASKSTATS2_CMD_GET = 3,
	CGROUPSTATS_CMD_GET = 5,
	CGROUPSTATS_CMD_NEW = 6,
	SYSSTATS_CMD_GET = 8,
	SYSSTATS_CMD_NEW = 9,
};

enum {
	TASKSTATS_TYPE_UNSPEC = 0,
	TASKSTATS_TYPE_PID = 1,
	TASKSTATS_TYPE_TGID = 2,
	TASKSTATS_TYPE_STATS = 3,
	/* An aggregate wraps other attributes: the id it is about and the TASKSTATS_TYPE_STATS record
	   for it. */
	TASKSTATS_TYPE_AGGR_PID = 4,
	TASKSTATS_TYPE_AGGR_TGID = 5,
	TASKSTATS_TYPE_NULL = 6,
	TASKSTATS_TYPE_FOREACH = 7,
};

/* Request attributes are numbered apart from the reply types above: 3 is a CPU mask to register
   here, but the statistics record there. */
enum {
	TASKSTATS_CMD_ATTR_UNSPEC = 0,
	TASKSTATS_CMD_ATTR_PID = 1,
	TASKSTATS_CMD_ATTR_TGID = 2,
	TASKSTATS_CMD_ATTR_REGISTER_CPUMASK = 3,
	TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK = 4,
	TASKSTATS_CMD_ATTR_FOREACH = 5,
};
/* Must equal the last enumerator above; a table indexed by attribute needs one entry more, 6. */
#define TASKSTATS_CMD_ATTR_MAX 5

enum {
	CGROUPSTATS_TYPE_UNSPEC = 0,
	CGROUPSTATS_TYPE_CGROUP_STATS = 1,
};

enum {
	CGROUPSTATS_CMD_ATTR_UNSPEC = 0,
	CGROUPSTATS_CMD_ATTR_FD = 1,
};

enum {
	SYSSTATS_TYPE_UNSPEC = 0,
	SYSSTATS_TYPE_SYSMEM_STATS = 1,
};

enum {
	SYSSTATS_CMD_ATTR_UNSPEC = 0,
	SYSSTATS_CMD_ATTR_SYSMEM_STATS = 1,
};

#ifdef __cplusplus
/* These checks catch a reordered or resized field at build time. Most of the offsets chosen sit
   where alignment adds a gap or a new group of fields begins, which is where a shift would show
   first. */
static_assert(sizeof(struct taskstats) == 344, "taskstats record");
static_assert(__builtin_offsetof(struct taskstats, ac_exitcode) == 4);
static_assert(__builtin_offsetof(struct taskstats, ac_flag) == 8);
static_assert(__builtin_offsetof(struct taskstats, ac_nice) == 9);
static_assert(__builtin_offsetof(struct taskstats, cpu_count) == 16);
static_assert(__builtin_offsetof(struct taskstats, ac_comm) == 80);
static_assert(__builtin_offsetof(struct taskstats, ac_sched) == 112);
static_assert(__builtin_offsetof(struct taskstats, ac_uid) == 120);
static_assert(__builtin_offsetof(struct taskstats, ac_pid) == 128);
static_assert(__builtin_offsetof(struct taskstats, ac_btime) == 136);
static_assert(__builtin_offsetof(struct taskstats, ac_etime) == 144);
static_assert(__builtin_offsetof(struct taskstats, ac_minflt) == 168);
static_assert(__builtin_offsetof(struct taskstats, coremem) == 184);
static_assert(__builtin_offsetof(struct taskstats, hiwater_rss) == 200);
static_assert(__builtin_offsetof(struct taskstats, read_char) == 216);
static_assert(__builtin_offsetof(struct taskstats, nvcsw) == 272);
static_assert(__builtin_offsetof(struct taskstats, ac_utimescaled) == 288);
static_assert(__builtin_offsetof(struct taskstats, cpu_scaled_run_real_total) == 304);
static_assert(sizeof(struct taskstats2) == 152, "taskstats2 record");
static_assert(__builtin_offsetof(struct taskstats2, anon_rss) == 8);
static_assert(__builtin_offsetof(struct taskstats2, utime) == 48);
static_assert(__builtin_offsetof(struct taskstats2, cutime) == 64);
static_assert(__builtin_offsetof(struct taskstats2, uid) == 80);
static_assert(__builtin_offsetof(struct taskstats2, name) == 88);
static_assert(__builtin_offsetof(struct taskstats2, state) == 120);
/* 37 fields of 8 bytes each, with no padding. */
static_assert(sizeof(struct sys_memstats) == 296, "sys_memstats record");
static_assert(__builtin_offsetof(struct sys_memstats, kernelstack) == 120);
static_assert(__builtin_offsetof(struct sys_memstats, dma_nr_free_pages) == 136);
static_assert(__builtin_offsetof(struct sys_memstats, normal_nr_free_pages) == 176);
static_assert(__builtin_offsetof(struct sys_memstats, movable_nr_free_pages) == 216);
static_assert(__builtin_offsetof(struct sys_memstats, highmem_nr_free_pages) == 256);
#endif

#endif
