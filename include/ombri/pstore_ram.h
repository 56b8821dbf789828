/* The RAM backend of the persistent store: a region of memory that survives a warm reset,
 * carved into ring-buffer zones with optional Reed-Solomon parity. */
#ifndef OMBRI_PSTORE_RAM_H
#define OMBRI_PSTORE_RAM_H

#include <ombri/pstore.h>
#include <ombri/spinlock_types.h>
#include <ombri/types.h>

#ifndef __user
#define __user
#endif

struct rs_control;

/* Writers take no lock (each per-CPU function-trace zone has one writer). */
#define PRZ_FLAG_NO_LOCK (1 << 0)
/* Empty the zone once its old contents are saved at start-up. */
#define PRZ_FLAG_ZAP_OLD (1 << 1)

/* One function-trace zone per possible CPU. */
#define RAMOOPS_FLAG_FTRACE_PER_CPU (1 << 0)

/* The signature every zone starts with, XOR the zone's own value ("DBGC" little-endian). */
#define PERSISTENT_RAM_SIG 0x43474244
/* The header in front of each zone's data area. */
#define PERSISTENT_RAM_HEADER_SIZE 12

struct persistent_ram_ecc_info {
	int block_size;
	int ecc_size;
	int symsize;
	int poly;
	u16 *par;
};

struct persistent_ram_buffer;

struct persistent_ram_zone {
	phys_addr_t paddr;
	size_t size;
	void *vaddr;
	char *label;
	enum pstore_type_id type;
	u32 flags;
	raw_spinlock_t buffer_lock;
	struct persistent_ram_buffer *buffer;
	size_t buffer_size;
	u8 *par_buffer;
	u8 *par_header;
	struct rs_control *rs_decoder;
	int corrected_bytes;
	int bad_blocks;
	struct persistent_ram_ecc_info ecc_info;
	char *old_log;
	size_t old_log_size;
	/* Set up by the mapping: I/O-mapped, released with iounmap and the region. */
	bool iomapped;
	unsigned int memtype;
};

struct ramoops_platform_data {
	unsigned long mem_size;
	phys_addr_t mem_address;
	unsigned int mem_type;
	unsigned long record_size;
	unsigned long console_size;
	unsigned long ftrace_size;
	unsigned long pmsg_size;
	int max_reason;
	u32 flags;
	struct persistent_ram_ecc_info ecc_info;
};

__BEGIN_DECLS
struct persistent_ram_zone *persistent_ram_new(phys_addr_t start, size_t size, u32 sig,
					       struct persistent_ram_ecc_info *ecc_info, unsigned int memtype,
					       u32 flags, const char *label);
void persistent_ram_free(struct persistent_ram_zone *prz);
void persistent_ram_zap(struct persistent_ram_zone *prz);
int persistent_ram_write(struct persistent_ram_zone *prz, const void *s, unsigned int count);
int persistent_ram_write_user(struct persistent_ram_zone *prz, const void __user *s, unsigned int count);
void persistent_ram_save_old(struct persistent_ram_zone *prz);
size_t persistent_ram_old_size(struct persistent_ram_zone *prz);
void *persistent_ram_old(struct persistent_ram_zone *prz);
void persistent_ram_free_old(struct persistent_ram_zone *prz);
ssize_t persistent_ram_ecc_string(struct persistent_ram_zone *prz, char *str, size_t len);
/* The zone's valid-byte count and write position, as its header holds them. */
size_t persistent_ram_buffer_size(struct persistent_ram_zone *prz);
size_t persistent_ram_buffer_start(struct persistent_ram_zone *prz);
__END_DECLS

#endif
