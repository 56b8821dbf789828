// Persistent RAM zones: a ring buffer in memory that survives a warm reset, behind a
// 12-byte header (signature, write position, valid size), with optional Reed-Solomon
// parity per data block and for the header. A zone's old contents are checked and saved
// when it is made; new writes go into the ring.
#include <ombri/err.h>
#include <ombri/errno.h>
#include <asm/io.h>
#include <ombri/ioport.h>
#include <ombri/kernel.h>
#include <ombri/mm.h>
#include <ombri/mmzone.h>
#include <ombri/pgtable.h>
#include <ombri/printk.h>
#include <ombri/pstore_ram.h>
#include <ombri/rslib.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <ombri/vmalloc.h>
#include <asm/ioremap.h>

#undef pr_fmt
#define pr_fmt(fmt) "ramoops: " fmt

struct persistent_ram_buffer {
	__le32 sig;
	__le32 start;
	__le32 size;
	u8 data[];
};
static_assert(sizeof(struct persistent_ram_buffer) == PERSISTENT_RAM_HEADER_SIZE, "the zone header is 12 bytes");
static_assert(__builtin_offsetof(struct persistent_ram_buffer, start) == 4, "start at 4");
static_assert(__builtin_offsetof(struct persistent_ram_buffer, size) == 8, "size at 8");

namespace {

constexpr int kDefaultBlockSize = 128;
constexpr int kDefaultSymsize = 8;
constexpr int kDefaultPoly = 0x11d;

// The header may sit in device memory: whole aligned 32-bit accesses only.
u32 header_get(const __le32 *field)
{
	return le32_to_cpu(*(const volatile __le32 *)field);
}
void header_set(__le32 *field, u32 v)
{
	*(volatile __le32 *)field = cpu_to_le32(v);
}

// The stored start and size are whatever the previous boot (or a corrupted region) left:
// every user clamps them against the capacity before it indexes with them.
size_t buffer_start_add(struct persistent_ram_zone *prz, size_t a)
{
	size_t old = header_get(&prz->buffer->start);
	size_t next = old + a;
	while (next >= prz->buffer_size)
		next -= prz->buffer_size;
	header_set(&prz->buffer->start, (u32)next);
	return old;
}

void buffer_size_add(struct persistent_ram_zone *prz, size_t a)
{
	size_t old = header_get(&prz->buffer->size);
	if (old == prz->buffer_size)
		return;
	size_t next = old + a;
	if (next > prz->buffer_size)
		next = prz->buffer_size;
	header_set(&prz->buffer->size, (u32)next);
}

bool has_ecc(const struct persistent_ram_zone *prz)
{
	return prz->ecc_info.ecc_size > 0;
}

void encode_rs8_bytes(struct persistent_ram_zone *prz, u8 *data, size_t len, u8 *ecc)
{
	u16 *par = prz->ecc_info.par;
	int n = prz->ecc_info.ecc_size;
	memset(par, 0, sizeof(u16) * (size_t)n);
	encode_rs8(prz->rs_decoder, data, (int)len, par, 0);
	for (int i = 0; i < n; i++)
		ecc[i] = (u8)par[i];
}

int decode_rs8_bytes(struct persistent_ram_zone *prz, u8 *data, size_t len, const u8 *ecc)
{
	u16 *par = prz->ecc_info.par;
	int n = prz->ecc_info.ecc_size;
	for (int i = 0; i < n; i++)
		par[i] = ecc[i];
	return decode_rs8(prz->rs_decoder, data, par, (int)len, nullptr, 0, nullptr, 0, nullptr);
}

// The parity of every block that [start, start + count) touches.
void update_ecc(struct persistent_ram_zone *prz, size_t start, size_t count)
{
	if (!has_ecc(prz))
		return;
	size_t bs = (size_t)prz->ecc_info.block_size;
	size_t es = (size_t)prz->ecc_info.ecc_size;
	size_t first = start / bs * bs;
	u8 *par = prz->par_buffer + start / bs * es;
	do {
		size_t len = min_t(size_t, bs, prz->buffer_size - first);
		encode_rs8_bytes(prz, prz->buffer->data + first, len, par);
		first += bs;
		par += es;
	} while (first < start + count);
}

void update_header_ecc(struct persistent_ram_zone *prz)
{
	if (!has_ecc(prz))
		return;
	encode_rs8_bytes(prz, (u8 *)prz->buffer, sizeof(*prz->buffer), prz->par_header);
}

void ecc_old(struct persistent_ram_zone *prz)
{
	if (!has_ecc(prz))
		return;
	size_t bs = (size_t)prz->ecc_info.block_size;
	size_t es = (size_t)prz->ecc_info.ecc_size;
	size_t size = min_t(size_t, header_get(&prz->buffer->size), prz->buffer_size);
	u8 *par = prz->par_buffer;
	for (size_t first = 0; first < size; first += bs, par += es) {
		size_t len = min_t(size_t, bs, prz->buffer_size - first);
		int numerr = decode_rs8_bytes(prz, prz->buffer->data + first, len, par);
		if (numerr > 0)
			prz->corrected_bytes += numerr;
		else if (numerr < 0)
			prz->bad_blocks++;
	}
}

void update_piece(struct persistent_ram_zone *prz, const void *s, size_t start, size_t count)
{
	__memcpy_toio(prz->buffer->data + start, s, count);
	update_ecc(prz, start, count);
}

// Copies count bytes (at most the capacity) in at the ring position start, wrapping.
void copy_in(struct persistent_ram_zone *prz, const u8 *s, size_t start, size_t count)
{
	size_t rem = prz->buffer_size - start;
	if (rem < count) {
		update_piece(prz, s, start, rem);
		s += rem;
		count -= rem;
		start = 0;
	}
	update_piece(prz, s, start, count);
}

unsigned long zone_lock(struct persistent_ram_zone *prz)
{
	unsigned long flags = 0;
	if (!(prz->flags & PRZ_FLAG_NO_LOCK))
		raw_spin_lock_irqsave(&prz->buffer_lock, flags);
	return flags;
}

void zone_unlock(struct persistent_ram_zone *prz, unsigned long flags)
{
	if (!(prz->flags & PRZ_FLAG_NO_LOCK))
		raw_spin_unlock_irqrestore(&prz->buffer_lock, flags);
}

// Writes count bytes (at most the capacity) of kernel memory. With parity, the copy and
// the parity of the blocks it touches are made under the zone's lock: two writers whose
// pieces share a block would otherwise each encode that block before the other's bytes
// landed, leaving parity that matches neither, which the next boot would "correct" into
// damage.
void write_kernel(struct persistent_ram_zone *prz, const u8 *s, size_t c)
{
	unsigned long flags = zone_lock(prz);
	buffer_size_add(prz, c);
	size_t start = buffer_start_add(prz, c);
	if (has_ecc(prz)) {
		copy_in(prz, s, start, c);
		update_header_ecc(prz);
		zone_unlock(prz, flags);
		return;
	}
	zone_unlock(prz, flags);
	copy_in(prz, s, start, c);
}

int init_ecc(struct persistent_ram_zone *prz, struct persistent_ram_ecc_info *ecc_info)
{
	if (!ecc_info || !ecc_info->ecc_size)
		return 0;
	prz->ecc_info.block_size = ecc_info->block_size ?: kDefaultBlockSize;
	prz->ecc_info.ecc_size = ecc_info->ecc_size;
	prz->ecc_info.symsize = ecc_info->symsize ?: kDefaultSymsize;
	prz->ecc_info.poly = ecc_info->poly ?: kDefaultPoly;

	size_t bs = (size_t)prz->ecc_info.block_size;
	size_t es = (size_t)prz->ecc_info.ecc_size;
	size_t ecc_total = 0;
	if (prz->ecc_info.ecc_size > 0 && prz->ecc_info.block_size > 0 && prz->buffer_size > es) {
		size_t ecc_blocks = DIV_ROUND_UP(prz->buffer_size - es, bs + es);
		ecc_total = (ecc_blocks + 1) * es;
	}
	if (!ecc_total || ecc_total >= prz->buffer_size) {
		pr_err("%s: invalid ecc_size %u (total %zu, buffer size %zu)\n", "persistent_ram_init_ecc",
		       (unsigned int)prz->ecc_info.ecc_size, ecc_total, prz->buffer_size);
		prz->ecc_info.ecc_size = 0;
		return -EINVAL;
	}
	prz->buffer_size -= ecc_total;
	prz->par_buffer = prz->buffer->data + prz->buffer_size;
	prz->par_header = prz->par_buffer + (ecc_total - es);

	prz->rs_decoder = init_rs(prz->ecc_info.symsize, prz->ecc_info.poly, 0, 1, prz->ecc_info.ecc_size);
	if (!prz->rs_decoder) {
		pr_info("init_rs failed\n");
		prz->ecc_info.ecc_size = 0;
		return -EINVAL;
	}
	// The workspace is made here: the dump path, in a panic, allocates nothing.
	prz->ecc_info.par = static_cast<u16 *>(kmalloc_array(es, sizeof(u16), GFP_KERNEL));
	if (!prz->ecc_info.par) {
		pr_err("cannot allocate ECC parity workspace\n");
		prz->ecc_info.ecc_size = 0;
		return -ENOMEM;
	}

	int numerr = decode_rs8_bytes(prz, (u8 *)prz->buffer, sizeof(*prz->buffer), prz->par_header);
	if (numerr > 0) {
		pr_info("error in header, %d\n", numerr);
		prz->corrected_bytes += numerr;
	} else if (numerr < 0) {
		pr_info("uncorrectable error in header\n");
		prz->bad_blocks++;
	}
	return 0;
}

u64 vmap_prot(unsigned int memtype)
{
	switch (memtype) {
	case 1:
		return PROT_DEVICE_nGnRnE;
	case 2:
		return PAGE_KERNEL;
	default:
		return (PAGE_KERNEL & ~PTE_ATTRINDX(7)) | PTE_ATTRINDX(MT_NORMAL_NC);
	}
}

void *persistent_ram_vmap(phys_addr_t start, size_t size, unsigned int memtype)
{
	phys_addr_t page_start = start - offset_in_page(start);
	unsigned int page_count = (unsigned int)DIV_ROUND_UP(size + offset_in_page(start), PAGE_SIZE);
	auto **pages = static_cast<struct page **>(kmalloc_array(page_count, sizeof(struct page *), GFP_KERNEL));
	if (!pages) {
		pr_err("%s: Failed to allocate array for %u pages\n", "persistent_ram_vmap", page_count);
		return nullptr;
	}
	for (unsigned int i = 0; i < page_count; i++)
		pages[i] = pfn_to_page((page_start + (phys_addr_t)i * PAGE_SIZE) >> PAGE_SHIFT);
	void *vaddr = vmap(pages, page_count, VM_MAP, vmap_prot(memtype));
	kfree(pages);
	return vaddr ? (char *)vaddr + offset_in_page(start) : nullptr;
}

void *persistent_ram_iomap(phys_addr_t start, size_t size, unsigned int memtype, const char *label)
{
	const char *name = label ?: "ramoops";
	if (!request_mem_region(start, size, name)) {
		pr_err("request mem region (%s 0x%llx@0x%llx) failed\n", name, (unsigned long long)size,
		       (unsigned long long)start);
		return nullptr;
	}
	void *va = memtype ? ioremap(start, size) : ioremap_wc(start, size);
	if (!va)
		release_mem_region(start, size);
	return va;
}

int persistent_ram_buffer_map(phys_addr_t start, phys_addr_t size, struct persistent_ram_zone *prz,
			      unsigned int memtype)
{
	prz->paddr = start;
	prz->size = size;
	prz->memtype = memtype;
	if (pfn_valid(start >> PAGE_SHIFT)) {
		prz->vaddr = persistent_ram_vmap(start, size, memtype);
	} else {
		prz->vaddr = persistent_ram_iomap(start, size, memtype, prz->label);
		prz->iomapped = prz->vaddr != nullptr;
	}
	if (!prz->vaddr) {
		pr_err("%s: Failed to map 0x%llx pages at 0x%llx\n", "persistent_ram_buffer_map",
		       (unsigned long long)size, (unsigned long long)start);
		return -ENOMEM;
	}
	prz->buffer = static_cast<struct persistent_ram_buffer *>(prz->vaddr);
	prz->buffer_size = size - sizeof(struct persistent_ram_buffer);
	return 0;
}

int persistent_ram_post_init(struct persistent_ram_zone *prz, u32 sig, struct persistent_ram_ecc_info *ecc_info)
{
	int ret = init_ecc(prz, ecc_info);
	if (ret) {
		pr_warn("ECC failed %s\n", prz->label);
		return ret;
	}
	sig ^= PERSISTENT_RAM_SIG;
	if (header_get(&prz->buffer->sig) == sig) {
		size_t size = header_get(&prz->buffer->size);
		size_t start = header_get(&prz->buffer->start);
		if (!size && !start)
			return 0;
		if (size > prz->buffer_size || start > size) {
			pr_info("found existing invalid buffer, size %zu, start %zu\n", size, start);
		} else {
			persistent_ram_save_old(prz);
			if (!(prz->flags & PRZ_FLAG_ZAP_OLD))
				return 0;
		}
	} else {
		header_set(&prz->buffer->sig, sig);
	}
	persistent_ram_zap(prz);
	return 0;
}

} // namespace

size_t persistent_ram_buffer_size(struct persistent_ram_zone *prz)
{
	return header_get(&prz->buffer->size);
}

size_t persistent_ram_buffer_start(struct persistent_ram_zone *prz)
{
	return header_get(&prz->buffer->start);
}

void persistent_ram_save_old(struct persistent_ram_zone *prz)
{
	size_t size = header_get(&prz->buffer->size);
	size_t start = header_get(&prz->buffer->start);
	if (!size)
		return;
	// A header changed behind the zone's back is not trusted to index the ring.
	if (size > prz->buffer_size || start > size)
		return;
	ecc_old(prz);
	// A copy saved earlier is reused only when the contents still fit in it: a dump written
	// since then may have grown the zone.
	if (prz->old_log && prz->old_log_size < size)
		persistent_ram_free_old(prz);
	if (!prz->old_log) {
		prz->old_log = static_cast<char *>(kmalloc(size, GFP_KERNEL));
		if (!prz->old_log) {
			pr_err("failed to allocate buffer\n");
			return;
		}
	}
	prz->old_log_size = size;
	__memcpy_fromio(prz->old_log, prz->buffer->data + start, size - start);
	__memcpy_fromio(prz->old_log + size - start, prz->buffer->data, start);
}

size_t persistent_ram_old_size(struct persistent_ram_zone *prz)
{
	return prz->old_log_size;
}

void *persistent_ram_old(struct persistent_ram_zone *prz)
{
	return prz->old_log;
}

void persistent_ram_free_old(struct persistent_ram_zone *prz)
{
	kfree(prz->old_log);
	prz->old_log = nullptr;
	prz->old_log_size = 0;
}

ssize_t persistent_ram_ecc_string(struct persistent_ram_zone *prz, char *str, size_t len)
{
	if (!has_ecc(prz))
		return 0;
	if (prz->corrected_bytes || prz->bad_blocks)
		return snprintf(str, len, "\n%d Corrected bytes, %d unrecoverable blocks\n", prz->corrected_bytes,
				prz->bad_blocks);
	return snprintf(str, len, "\nNo errors detected\n");
}

void persistent_ram_zap(struct persistent_ram_zone *prz)
{
	unsigned long flags = zone_lock(prz);
	header_set(&prz->buffer->start, 0);
	header_set(&prz->buffer->size, 0);
	update_header_ecc(prz);
	zone_unlock(prz, flags);
}

int persistent_ram_write(struct persistent_ram_zone *prz, const void *s, unsigned int count)
{
	const u8 *p = static_cast<const u8 *>(s);
	size_t c = count;
	if (c > prz->buffer_size) {
		p += c - prz->buffer_size;
		c = prz->buffer_size;
	}
	write_kernel(prz, p, c);
	return (int)count;
}

int persistent_ram_write_user(struct persistent_ram_zone *prz, const void __user *s, unsigned int count)
{
	const char __user *p = static_cast<const char __user *>(s);
	size_t c = count;
	if (!access_ok(p, count))
		return -EFAULT;
	if (c > prz->buffer_size) {
		p += c - prz->buffer_size;
		c = prz->buffer_size;
	}
	if (has_ecc(prz)) {
		// The copy and its parity are made under a spin lock, where a user copy may not
		// fault: the bytes come in through a bounce buffer first. Writers of one zone are
		// serialised by their front end, so pieces of one write stay together.
		u8 bounce[256];
		while (c) {
			size_t n = min_t(size_t, c, sizeof(bounce));
			if (copy_from_user(bounce, p, n))
				return -EFAULT;
			write_kernel(prz, bounce, n);
			p += n;
			c -= n;
		}
		return (int)count;
	}

	unsigned long flags = zone_lock(prz);
	buffer_size_add(prz, c);
	size_t start = buffer_start_add(prz, c);
	zone_unlock(prz, flags);

	size_t rem = prz->buffer_size - start;
	if (rem < c) {
		if (copy_from_user(prz->buffer->data + start, p, rem))
			return -EFAULT;
		p += rem;
		c -= rem;
		start = 0;
	}
	if (copy_from_user(prz->buffer->data + start, p, c))
		return -EFAULT;
	return (int)count;
}

struct persistent_ram_zone *persistent_ram_new(phys_addr_t start, size_t size, u32 sig,
					       struct persistent_ram_ecc_info *ecc_info, unsigned int memtype,
					       u32 flags, const char *label)
{
	auto *prz = static_cast<struct persistent_ram_zone *>(kzalloc(sizeof(struct persistent_ram_zone), GFP_KERNEL));
	if (!prz) {
		pr_err("failed to allocate persistent ram zone\n");
		return static_cast<struct persistent_ram_zone *>(ERR_PTR(-ENOMEM));
	}
	prz->type = PSTORE_TYPE_DMESG;
	raw_spin_lock_init(&prz->buffer_lock);
	prz->flags = flags;
	prz->label = label ? kstrdup(label, GFP_KERNEL) : nullptr;
	int ret = -ENOMEM;
	if (size <= sizeof(struct persistent_ram_buffer)) {
		// No room for a header and one byte: not a zone.
		ret = -EINVAL;
		goto err;
	}
	ret = persistent_ram_buffer_map(start, size, prz, memtype);
	if (ret)
		goto err;
	ret = persistent_ram_post_init(prz, sig, ecc_info);
	if (ret)
		goto err;
	return prz;
err:
	persistent_ram_free(prz);
	return static_cast<struct persistent_ram_zone *>(ERR_PTR(ret));
}

void persistent_ram_free(struct persistent_ram_zone *prz)
{
	if (!prz)
		return;
	if (prz->vaddr) {
		if (prz->iomapped) {
			iounmap(prz->vaddr);
			release_mem_region(prz->paddr, prz->size);
		} else {
			vunmap((char *)prz->vaddr - offset_in_page(prz->paddr));
		}
		prz->vaddr = nullptr;
	}
	if (prz->rs_decoder) {
		free_rs(prz->rs_decoder);
		prz->rs_decoder = nullptr;
	}
	kfree(prz->ecc_info.par);
	prz->ecc_info.par = nullptr;
	persistent_ram_free_old(prz);
	kfree(prz->label);
	kfree(prz);
}
