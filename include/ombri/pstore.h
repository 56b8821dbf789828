/* The persistent store: records that outlive a reboot (the kernel log at an oops or panic,
 * console output, user messages), kept by one backend and shown by the "pstore" file
 * system as one read-only file per record of the previous boot. */
#ifndef OMBRI_PSTORE_H
#define OMBRI_PSTORE_H

#include <ombri/byteorder.h>
#include <ombri/kmsg_dump.h>
#include <ombri/mutex.h>
#include <ombri/semaphore.h>
#include <ombri/time64.h>
#include <ombri/types.h>

#ifndef __user
#define __user
#endif

struct module;

enum pstore_type_id {
	PSTORE_TYPE_DMESG = 0,
	PSTORE_TYPE_MCE = 1,
	PSTORE_TYPE_CONSOLE = 2,
	PSTORE_TYPE_FTRACE = 3,
	PSTORE_TYPE_PPC_RTAS = 4,
	PSTORE_TYPE_PPC_OF = 5,
	PSTORE_TYPE_PPC_COMMON = 6,
	PSTORE_TYPE_PMSG = 7,
	PSTORE_TYPE_PPC_OPAL = 8,
	PSTORE_TYPE_MAX = 9,
};

struct pstore_info;

struct pstore_record {
	struct pstore_info *psi;
	enum pstore_type_id type;
	u64 id;
	struct timespec64 time;
	char *buf;
	ssize_t size;
	ssize_t ecc_notice_size;
	int count;
	enum kmsg_dump_reason reason;
	unsigned int part;
	bool compressed;
};

/* Front ends a backend asks for. */
#define PSTORE_FLAGS_DMESG (1 << 0)
#define PSTORE_FLAGS_CONSOLE (1 << 1)
#define PSTORE_FLAGS_FTRACE (1 << 2)
#define PSTORE_FLAGS_PMSG (1 << 3)

struct pstore_info {
	struct module *owner;
	const char *name;
	struct semaphore buf_lock; /* count 1: guards buf */
	char *buf;
	size_t bufsize;
	struct mutex read_mutex; /* read passes and erases */
	int flags;
	int max_reason;
	void *data;
	int (*open)(struct pstore_info *psi);
	int (*close)(struct pstore_info *psi);
	ssize_t (*read)(struct pstore_record *record);
	int (*write)(struct pstore_record *record);
	int (*write_user)(struct pstore_record *record, const char __user *buf);
	int (*erase)(struct pstore_record *record);
};

/* One stored function-trace entry, little-endian. */
struct pstore_ftrace_record {
	__le64 ip;
	__le64 parent_ip;
	__le64 ts; /* CPU in the low TS_CPU_SHIFT bits, the time stamp above */
};
static_assert(sizeof(struct pstore_ftrace_record) == 24, "a stored trace entry is 24 bytes");
static_assert(__builtin_offsetof(struct pstore_ftrace_record, parent_ip) == 8, "parent_ip at 8");
static_assert(__builtin_offsetof(struct pstore_ftrace_record, ts) == 16, "ts at 16");

#define TS_CPU_SHIFT 8
#define TS_CPU_MASK ((1ULL << TS_CPU_SHIFT) - 1)

static inline u64 pstore_ftrace_read_timestamp(const struct pstore_ftrace_record *rec)
{
	return le64_to_cpu(rec->ts) >> TS_CPU_SHIFT;
}
static inline unsigned int pstore_ftrace_decode_cpu(const struct pstore_ftrace_record *rec)
{
	return (unsigned int)(le64_to_cpu(rec->ts) & TS_CPU_MASK);
}

/* The kernel-log dump size per dump, unless a mount says otherwise. */
#define PSTORE_DEFAULT_KMSG_BYTES 10240

/* The file system's magic number. */
#define PSTORE_MAGIC 0x6165676C

__BEGIN_DECLS
int pstore_register(struct pstore_info *psi);
void pstore_unregister(struct pstore_info *psi);
const char *pstore_type_to_name(enum pstore_type_id type);
enum pstore_type_id pstore_name_to_type(const char *name);
void pstore_set_kmsg_bytes(int bytes);
void pstore_record_init(struct pstore_record *record, struct pstore_info *psi);
__END_DECLS

#endif
