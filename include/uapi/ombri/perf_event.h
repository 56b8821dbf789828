/* The performance-event interface user space sees: the attribute record perf_event_open
 * takes, the sample and read layouts it selects, the record types written into the mapped
 * buffer, the control page at the start of that buffer, and the ioctl numbers. Every
 * layout here is user-visible and checked below. */
#ifndef UAPI_OMBRI_PERF_EVENT_H
#define UAPI_OMBRI_PERF_EVENT_H

#include <ombri/types.h>

/* User space fills a perf_event_attr, where type decides how config is read, sample_type picks the
   fields of a sample and read_format the layout of counter reads. The opened event is driven
   through the ioctls, and its records arrive in the mapped buffer, each behind a perf_event_header
   whose size lets a reader step over types it does not know. Kernel and reader coordinate through
   the head and tail positions in the control page. The numbers and offsets are ABI. */
enum perf_type_id {
	PERF_TYPE_HARDWARE = 0,
	PERF_TYPE_SOFTWARE = 1,
	PERF_TYPE_TRACEPOINT = 2,
	PERF_TYPE_HW_CACHE = 3,
	PERF_TYPE_RAW = 4,
	PERF_TYPE_BREAKPOINT = 5,
	/* A count and not a type: one above the last value, 6 here, and it moves when an entry is
	   added. */
	PERF_TYPE_MAX,
};

/* config of PERF_TYPE_HARDWARE: the generic hardware events. */
enum perf_hw_id {
	PERF_COUNT_HW_CPU_CYCLES = 0,
	PERF_COUNT_HW_INSTRUCTIONS = 1,
	PERF_COUNT_HW_CACHE_REFERENCES = 2,
	PERF_COUNT_HW_CACHE_MISSES = 3,
	PERF_COUNT_HW_BRANCH_INSTRUCTIONS = 4,
	PERF_COUNT_HW_BRANCH_MISSES = 5,
	PERF_COUNT_HW_BUS_CYCLES = 6,
	PERF_COUNT_HW_STALLED_CYCLES_FRONTEND = 7,
	PERF_COUNT_HW_STALLED_CYCLES_BACKEND = 8,
	PERF_COUNT_HW_REF_CPU_CYCLES = 9,
	PERF_COUNT_HW_MAX,
};

/* config of PERF_TYPE_HW_CACHE: cache | operation << 8 | result << 16. */
enum perf_hw_cache_id {
	PERF_COUNT_HW_CACHE_L1D = 0,
	PERF_COUNT_HW_CACHE_L1I = 1,
	PERF_COUNT_HW_CACHE_LL = 2,
	PERF_COUNT_HW_CACHE_DTLB = 3,
	PERF_COUNT_HW_CACHE_ITLB = 4,
	PERF_COUNT_HW_CACHE_BPU = 5,
	PERF_COUNT_HW_CACHE_NODE = 6,
	PERF_COUNT_HW_CACHE_MAX,
};

/* The operation goes into bits 8 and up of config. A last-level cache write miss is 2 | 1 << 8 | 1
   << 16, or 0x10102. */
enum perf_hw_cache_op_id {
	PERF_COUNT_HW_CACHE_OP_READ = 0,
	PERF_COUNT_HW_CACHE_OP_WRITE = 1,
	PERF_COUNT_HW_CACHE_OP_PREFETCH = 2,
	PERF_COUNT_HW_CACHE_OP_MAX,
};

enum perf_hw_cache_op_result_id {
	PERF_COUNT_HW_CACHE_RESULT_ACCESS = 0,
	PERF_COUNT_HW_CACHE_RESULT_MISS = 1,
	PERF_COUNT_HW_CACHE_RESULT_MAX,
};

/* config of PERF_TYPE_SOFTWARE: what the kernel itself counts. */
enum perf_sw_ids {
	PERF_COUNT_SW_CPU_CLOCK = 0,
	PERF_COUNT_SW_TASK_CLOCK = 1,
	PERF_COUNT_SW_PAGE_FAULTS = 2,
	PERF_COUNT_SW_CONTEXT_SWITCHES = 3,
	PERF_COUNT_SW_CPU_MIGRATIONS = 4,
	PERF_COUNT_SW_PAGE_FAULTS_MIN = 5,
	PERF_COUNT_SW_PAGE_FAULTS_MAJ = 6,
	PERF_COUNT_SW_ALIGNMENT_FAULTS = 7,
	PERF_COUNT_SW_EMULATION_FAULTS = 8,
	PERF_COUNT_SW_DUMMY = 9,
	PERF_COUNT_SW_BPF_OUTPUT = 10,
	PERF_COUNT_SW_MAX,
};

/* Each size cuts perf_event_attr at a field boundary: 64 ends before bp_len, 72 before
   branch_sample_type, 80 before sample_regs_user, 96 before sample_regs_intr, 104 before
   aux_watermark, and 112 is the whole record. A longer record needs a new size constant, with
   these left as they are. */
#define PERF_ATTR_SIZE_VER0 64
#define PERF_ATTR_SIZE_VER1 72
#define PERF_ATTR_SIZE_VER2 80
#define PERF_ATTR_SIZE_VER3 96
#define PERF_ATTR_SIZE_VER4 104
#define PERF_ATTR_SIZE_VER5 112

#define HW_BREAKPOINT_EMPTY 0
#define HW_BREAKPOINT_R 1
#define HW_BREAKPOINT_W 2
#define HW_BREAKPOINT_RW (HW_BREAKPOINT_R | HW_BREAKPOINT_W)
#define HW_BREAKPOINT_X 4
/* Execute combined with data access, 3 | 4 = 7, which does not name a usable breakpoint type. */
#define HW_BREAKPOINT_INVALID (HW_BREAKPOINT_RW | HW_BREAKPOINT_X)

#define HW_BREAKPOINT_LEN_1 1
#define HW_BREAKPOINT_LEN_2 2
#define HW_BREAKPOINT_LEN_3 3
#define HW_BREAKPOINT_LEN_4 4
#define HW_BREAKPOINT_LEN_5 5
#define HW_BREAKPOINT_LEN_6 6
#define HW_BREAKPOINT_LEN_7 7
#define HW_BREAKPOINT_LEN_8 8

/* sample_type: what a sample record carries, in this order. */
#define PERF_SAMPLE_IP (1U << 0)
#define PERF_SAMPLE_TID (1U << 1)
#define PERF_SAMPLE_TIME (1U << 2)
#define PERF_SAMPLE_ADDR (1U << 3)
#define PERF_SAMPLE_READ (1U << 4)
#define PERF_SAMPLE_CALLCHAIN (1U << 5)
#define PERF_SAMPLE_ID (1U << 6)
#define PERF_SAMPLE_CPU (1U << 7)
#define PERF_SAMPLE_PERIOD (1U << 8)
#define PERF_SAMPLE_STREAM_ID (1U << 9)
#define PERF_SAMPLE_RAW (1U << 10)
#define PERF_SAMPLE_BRANCH_STACK (1U << 11)
#define PERF_SAMPLE_REGS_USER (1U << 12)
#define PERF_SAMPLE_STACK_USER (1U << 13)
#define PERF_SAMPLE_WEIGHT (1U << 14)
#define PERF_SAMPLE_DATA_SRC (1U << 15)
#define PERF_SAMPLE_IDENTIFIER (1U << 16)
#define PERF_SAMPLE_TRANSACTION (1U << 17)
#define PERF_SAMPLE_REGS_INTR (1U << 18)
#define PERF_SAMPLE_PHYS_ADDR (1U << 19)
/* Bits 0 to 19 are all defined, so a sample_type at or above this value has an undefined bit set. */
#define PERF_SAMPLE_MAX (1U << 20)

/* branch_sample_type. */
#define PERF_SAMPLE_BRANCH_USER (1U << 0)
#define PERF_SAMPLE_BRANCH_KERNEL (1U << 1)
#define PERF_SAMPLE_BRANCH_HV (1U << 2)
#define PERF_SAMPLE_BRANCH_PLM_ALL (PERF_SAMPLE_BRANCH_USER | PERF_SAMPLE_BRANCH_KERNEL | PERF_SAMPLE_BRANCH_HV)
#define PERF_SAMPLE_BRANCH_MAX (1U << 17)

/* The register set a sample's register dump follows. */
enum perf_sample_regs_abi {
	PERF_SAMPLE_REGS_ABI_NONE = 0,
	PERF_SAMPLE_REGS_ABI_32 = 1,
	PERF_SAMPLE_REGS_ABI_64 = 2,
};

/* read_format: what read(2) and the READ fields return. */
#define PERF_FORMAT_TOTAL_TIME_ENABLED (1U << 0)
#define PERF_FORMAT_TOTAL_TIME_RUNNING (1U << 1)
#define PERF_FORMAT_ID (1U << 2)
/* This changes the shape of the result: the number of events comes first, then the requested
   times, then one value for each event of the group, with its id if PERF_FORMAT_ID is set. */
#define PERF_FORMAT_GROUP (1U << 3)
#define PERF_FORMAT_MAX (1U << 4)

/* The caller states in size how much of the record it knows, which lets callers and kernels with
   different record lengths work together. Fields that are not used should be zero. */
struct perf_event_attr {
	u32 type;
	u32 size;
	u64 config;
	/* The freq bit chooses the member: clear, it is the number of events between samples; set, it
	   is the wanted samples per second. */
	union {
		u64 sample_period;
		u64 sample_freq;
	};
	u64 sample_type;
	u64 read_format;
	/* The named flags fill 32 bits, precise_ip counting as two, and __reserved_1 the other 32,
	   making one u64 at offset 40. A new flag must take its bit from the start of __reserved_1 and
	   shrink it by as much. Inserted earlier, it would renumber the flags after it, and the offset
	   checks below would not notice. */
	u64 disabled : 1, inherit : 1, pinned : 1, exclusive : 1, exclude_user : 1, exclude_kernel : 1,
		exclude_hv : 1, exclude_idle : 1, mmap : 1, comm : 1, freq : 1, inherit_stat : 1,
		enable_on_exec : 1, task : 1, watermark : 1, precise_ip : 2, mmap_data : 1, sample_id_all : 1,
		exclude_host : 1, exclude_guest : 1, exclude_callchain_kernel : 1, exclude_callchain_user : 1,
		mmap2 : 1, comm_exec : 1, use_clockid : 1, context_switch : 1, write_backward : 1,
		namespaces : 1, ksymbol : 1, bpf_event : 1, aux_output : 1, __reserved_1 : 32;
	/* The watermark bit chooses between waking the reader after a number of events and after a
	   number of bytes. */
	union {
		u32 wakeup_events;
		u32 wakeup_watermark;
	};
	u32 bp_type;
	/* The members are names for the same eight bytes, and the event's type decides which one
	   applies; the next union works the same way for the second value. */
	union {
		u64 bp_addr;
		u64 kprobe_func;
		u64 uprobe_path;
		u64 config1;
	};
	union {
		u64 bp_len;
		u64 kprobe_addr;
		u64 probe_offset;
		u64 config2;
	};
	u64 branch_sample_type;
	u64 sample_regs_user;
	u32 sample_stack_user;
	s32 clockid;
	u64 sample_regs_intr;
	u32 aux_watermark;
	u16 sample_max_stack;
	/* Takes the two bytes after sample_max_stack, so the record ends at 112 without hidden
	   padding. */
	u16 __reserved_2;
};
static_assert(sizeof(struct perf_event_attr) == PERF_ATTR_SIZE_VER5, "perf_event_attr layout");
/* Offsets are checked besides the size, because swapping two fields of equal width would still
   give 112 bytes. */
static_assert(__builtin_offsetof(struct perf_event_attr, sample_type) == 24 &&
		      __builtin_offsetof(struct perf_event_attr, read_format) == 32 &&
		      __builtin_offsetof(struct perf_event_attr, wakeup_events) == 48 &&
		      __builtin_offsetof(struct perf_event_attr, bp_type) == 52 &&
		      __builtin_offsetof(struct perf_event_attr, bp_addr) == 56 &&
		      __builtin_offsetof(struct perf_event_attr, bp_len) == 64 &&
		      __builtin_offsetof(struct perf_event_attr, branch_sample_type) == 72 &&
		      __builtin_offsetof(struct perf_event_attr, sample_regs_user) == 80 &&
		      __builtin_offsetof(struct perf_event_attr, sample_stack_user) == 88 &&
		      __builtin_offsetof(struct perf_event_attr, clockid) == 92 &&
		      __builtin_offsetof(struct perf_event_attr, sample_regs_intr) == 96 &&
		      __builtin_offsetof(struct perf_event_attr, aux_watermark) == 104 &&
		      __builtin_offsetof(struct perf_event_attr, sample_max_stack) == 108,
	      "perf_event_attr fields");

/* The answer of the query of the programs attached to a trace event. */
struct perf_event_query_bpf {
	/* The caller passes in the number of ids that fit in the array; prog_cnt carries the kernel's
	   answer. */
	u32 ids_len;
	u32 prog_cnt;
	u32 ids[];
};

#define PERF_IOC_FLAG_GROUP 1U

/* The numbers that carry an argument size follow the common ioctl encoding: direction in the top
   two bits, size from bit 16, type 0x24 in bits 8 to 15 and the command in the low byte.
   0x40082404 thus passes 8 bytes to the kernel with command 4. */
#define PERF_EVENT_IOC_ENABLE 0x2400U
#define PERF_EVENT_IOC_DISABLE 0x2401U
#define PERF_EVENT_IOC_REFRESH 0x2402U
#define PERF_EVENT_IOC_RESET 0x2403U
#define PERF_EVENT_IOC_PERIOD 0x40082404U
#define PERF_EVENT_IOC_SET_OUTPUT 0x2405U
#define PERF_EVENT_IOC_SET_FILTER 0x40082406U
#define PERF_EVENT_IOC_ID 0x80082407U
#define PERF_EVENT_IOC_SET_BPF 0x40042408U
#define PERF_EVENT_IOC_PAUSE_OUTPUT 0x40042409U
#define PERF_EVENT_IOC_QUERY_BPF 0xc008240aU
#define PERF_EVENT_IOC_MODIFY_ATTRIBUTES 0x4008240bU

/* The control page: the first page of an event's mapping. */
struct perf_event_mmap_page {
	u32 version;
	u32 compat_version;
	/* A sequence count: a reader notes it, copies the fields it guards, and starts again if the
	   count has changed, since the copy may mix old and new values. */
	u32 lock;
	/* One more than the hardware counter's number, so that 0 can mean the counter is not readable
	   from user space now. */
	u32 index;
	s64 offset;
	u64 time_enabled;
	u64 time_running;
	union {
		u64 capabilities;
		struct {
			/* Five single bits and 59 filler bits cover the same u64 as capabilities, so the whole
			   set can be read or written at once. */
			u64 cap_bit0 : 1, cap_bit0_is_deprecated : 1, cap_user_rdpmc : 1, cap_user_time : 1,
				cap_user_time_zero : 1, cap_____res : 59;
		};
	};
	u16 pmc_width;
	/* Cycles become nanoseconds by multiplying with time_mult and shifting right by this: with a
	   mult of 512 and a shift of 10, 2000 cycles give 1000 ns. */
	u16 time_shift;
	u32 time_mult;
	u64 time_offset;
	u64 time_zero;
	u32 size;
	/* 118 * 8 + 4 is 948 bytes, which from offset 76 reaches 1024, where data_head must start. A
	   field added above has to be paid for out of this array. */
	u8 __reserved[118 * 8 + 4];
	/* The position keeps growing and does not wrap at the buffer's end, so a reader takes it
	   modulo data_size. It must be read before the records it announces, with a read barrier
	   between. */
	u64 data_head;
	/* The reader stores here how far it has consumed, and only after it has finished with those
	   records, because the kernel may then reuse their space. */
	u64 data_tail;
	u64 data_offset;
	u64 data_size;
	u64 aux_head;
	u64 aux_tail;
	u64 aux_offset;
	u64 aux_size;
};
static_assert(__builtin_offsetof(struct perf_event_mmap_page, capabilities) == 40 &&
		      __builtin_offsetof(struct perf_event_mmap_page, time_shift) == 50 &&
		      __builtin_offsetof(struct perf_event_mmap_page, time_mult) == 52 &&
		      __builtin_offsetof(struct perf_event_mmap_page, time_offset) == 56 &&
		      __builtin_offsetof(struct perf_event_mmap_page, size) == 72 &&
		      __builtin_offsetof(struct perf_event_mmap_page, __reserved) == 76 &&
		      __builtin_offsetof(struct perf_event_mmap_page, data_head) == 1024 &&
		      __builtin_offsetof(struct perf_event_mmap_page, data_tail) == 1032 &&
		      __builtin_offsetof(struct perf_event_mmap_page, data_offset) == 1040 &&
		      __builtin_offsetof(struct perf_event_mmap_page, aux_size) == 1080,
	      "perf_event_mmap_page layout");

/* header.misc */
#define PERF_RECORD_MISC_CPUMODE_MASK (7U << 0)
#define PERF_RECORD_MISC_CPUMODE_UNKNOWN 0U
#define PERF_RECORD_MISC_KERNEL 1U
#define PERF_RECORD_MISC_USER 2U
#define PERF_RECORD_MISC_HYPERVISOR 3U
#define PERF_RECORD_MISC_GUEST_KERNEL 4U
#define PERF_RECORD_MISC_GUEST_USER 5U
/* Bit 13 has three names, told apart by the record's type: mapping, COMM or context switch. Bit 14
   is shared in the same way, so check the type before testing either. */
#define PERF_RECORD_MISC_MMAP_DATA (1U << 13)
#define PERF_RECORD_MISC_COMM_EXEC (1U << 13)
#define PERF_RECORD_MISC_SWITCH_OUT (1U << 13)
#define PERF_RECORD_MISC_EXACT_IP (1U << 14)
#define PERF_RECORD_MISC_SWITCH_OUT_PREEMPT (1U << 14)
#define PERF_RECORD_MISC_EXT_RESERVED (1U << 15)

/* size counts the whole record including this header, so adding it to the record's start gives the
   next one. Being 16 bits wide, it limits a record to 65535 bytes. */
struct perf_event_header {
	u32 type;
	u16 misc;
	u16 size;
};
static_assert(sizeof(struct perf_event_header) == 8, "perf_event_header layout");

/* The namespaces a NAMESPACES record names, by index. */
struct perf_ns_link_info {
	u64 dev;
	u64 ino;
};
/* These are positions in an array of perf_ns_link_info, so their order is fixed; NR_NAMESPACES is
   the count, 7. */
enum {
	NET_NS_INDEX = 0,
	UTS_NS_INDEX = 1,
	IPC_NS_INDEX = 2,
	PID_NS_INDEX = 3,
	USER_NS_INDEX = 4,
	MNT_NS_INDEX = 5,
	CGROUP_NS_INDEX = 6,
	NR_NAMESPACES,
};

enum perf_event_type {
	PERF_RECORD_MMAP = 1,
	PERF_RECORD_LOST = 2,
	PERF_RECORD_COMM = 3,
	PERF_RECORD_EXIT = 4,
	PERF_RECORD_THROTTLE = 5,
	PERF_RECORD_UNTHROTTLE = 6,
	PERF_RECORD_FORK = 7,
	PERF_RECORD_READ = 8,
	PERF_RECORD_SAMPLE = 9,
	PERF_RECORD_MMAP2 = 10,
	PERF_RECORD_AUX = 11,
	PERF_RECORD_ITRACE_START = 12,
	PERF_RECORD_LOST_SAMPLES = 13,
	PERF_RECORD_SWITCH = 14,
	PERF_RECORD_SWITCH_CPU_WIDE = 15,
	PERF_RECORD_NAMESPACES = 16,
	PERF_RECORD_KSYMBOL = 17,
	PERF_RECORD_BPF_EVENT = 18,
	PERF_RECORD_MAX,
};

enum perf_record_ksymbol_type {
	PERF_RECORD_KSYMBOL_TYPE_UNKNOWN = 0,
	PERF_RECORD_KSYMBOL_TYPE_BPF = 1,
	PERF_RECORD_KSYMBOL_TYPE_MAX,
};
#define PERF_RECORD_KSYMBOL_FLAGS_UNREGISTER (1U << 0)

enum perf_bpf_event_type {
	PERF_BPF_EVENT_UNKNOWN = 0,
	PERF_BPF_EVENT_PROG_LOAD = 1,
	PERF_BPF_EVENT_PROG_UNLOAD = 2,
	PERF_BPF_EVENT_MAX,
};

#define PERF_MAX_STACK_DEPTH 127
#define PERF_MAX_CONTEXTS_PER_STACK 8

/* Markers placed among the addresses of a callchain: the entries after one belong to the context
   it names. As u64 they sit at the very top of the range, -128 being 0xffffffffffffff80, so an
   entry at or above PERF_CONTEXT_MAX is a marker and not an address. */
enum perf_callchain_context {
	PERF_CONTEXT_HV = (u64)-32,
	PERF_CONTEXT_KERNEL = (u64)-128,
	PERF_CONTEXT_USER = (u64)-512,
	PERF_CONTEXT_GUEST = (u64)-2048,
	PERF_CONTEXT_GUEST_KERNEL = (u64)-2176,
	PERF_CONTEXT_GUEST_USER = (u64)-2560,
	PERF_CONTEXT_MAX = (u64)-4095,
};

/* perf_event_open's flags. */
#define PERF_FLAG_FD_NO_GROUP (1UL << 0)
#define PERF_FLAG_FD_OUTPUT (1UL << 1)
#define PERF_FLAG_PID_CGROUP (1UL << 2)
#define PERF_FLAG_FD_CLOEXEC (1UL << 3)

/* AUX record flags. */
#define PERF_AUX_FLAG_TRUNCATED 0x01
#define PERF_AUX_FLAG_OVERWRITE 0x02
#define PERF_AUX_FLAG_PARTIAL 0x04
#define PERF_AUX_FLAG_COLLISION 0x08

#endif
