// Ramoops: the persistent store's RAM backend. One region, described by a device-tree node
// (normally a /reserved-memory child) or by the "ramoops." parameters, is carved into dump,
// console, function-trace and user-message zones; the core reads the previous boot's
// records from them and writes this boot's into them.
#define MODULE_PARAM_PREFIX "ramoops."

#include "ram_internal.h"

#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/kasprintf.h>
#include <ombri/kernel.h>
#include <ombri/moduleparam.h>
#include <ombri/of.h>
#include <ombri/platform_device.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/version.h>
#include <ombri/zrm_minidump.h>

#undef pr_fmt
#define pr_fmt(fmt) "ramoops: " fmt

// State of the one region: ramoops_attach clears and fills it, and the backend's callbacks reach
// it through psi->data.
struct ramoops_state ramoops_oops_cxt;
// Starting values for a region given by parameters. A mem_size of 0 means there is none, and -1 in
// max_reason or dump_oops means not given.
struct ramoops_module_params ramoops_params = {
	.mem_address = 0,
	.mem_size = 0,
	.mem_type = 0,
	.record_size = 4096,
	.console_size = 4096,
	.ftrace_size = 4096,
	.pmsg_size = 4096,
	.max_reason = -1,
	.dump_oops = -1,
	.ecc = 0,
};

module_param_named(mem_address, ramoops_params.mem_address, ullong, 0400);
module_param_named(mem_size, ramoops_params.mem_size, ulong, 0400);
module_param_named(mem_type, ramoops_params.mem_type, uint, 0400);
module_param_named(record_size, ramoops_params.record_size, ulong, 0400);
module_param_named(console_size, ramoops_params.console_size, ulong, 0400);
module_param_named(ftrace_size, ramoops_params.ftrace_size, ulong, 0400);
module_param_named(pmsg_size, ramoops_params.pmsg_size, ulong, 0400);
module_param_named(max_reason, ramoops_params.max_reason, int, 0400);
module_param_named(dump_oops, ramoops_params.dump_oops, int, 0400);
module_param_named(ecc, ramoops_params.ecc, int, 0400);

namespace {

constexpr int kIntMax = 0x7fffffff;
// Function-trace zones carry the release in their signature: a trace of another build's
// addresses is not taken for ours.
constexpr u32 kFtraceSig = OMBRI_VERSION_CODE;
static_assert(kFtraceSig == 0x000504E9, "the function-trace signature follows the release");
// "====" seconds "." microseconds "-" type "\n": at most 35 characters.
constexpr size_t kDumpHeaderMax = 35;

// The device made from the parameters, or null; kept so that a failed init and the exit can
// unregister it.
struct platform_device *dummy;

// Doubles p while the result still fits: 5000 gives 4096, and 4096 stays 4096. Comparing with n /
// 2 keeps the shift from overflowing. Zero gives 1, so callers test for zero first to keep an
// unset size unset.
size_t rounddown_pow_of_two_sz(size_t n)
{
	size_t p = 1;
	while (p <= n / 2)
		p <<= 1;
	return p;
}

// A zone has something to show if it holds saved bytes or just an ECC notice. With a null buffer
// persistent_ram_ecc_string is used for the notice's length alone.
bool prz_ok(struct persistent_ram_zone *prz)
{
	return prz && (persistent_ram_old_size(prz) || persistent_ram_ecc_string(prz, nullptr, 0));
}

// Gives null for an absent zone or one with nothing saved, so callers test the result. The type
// and id set here are what ramoops_pstore_erase later uses to find the zone.
struct persistent_ram_zone *get_next_prz(struct persistent_ram_zone *przs[], unsigned int id,
					 struct pstore_record *record)
{
	if (!przs)
		return nullptr;
	struct persistent_ram_zone *prz = przs[id];
	if (!prz)
		return nullptr;
	// A dump may have been written since start-up: save the zone again.
	if (prz->type == PSTORE_TYPE_DMESG)
		persistent_ram_save_old(prz);
	if (!persistent_ram_old_size(prz))
		return nullptr;
	record->type = prz->type;
	record->id = id;
	return prz;
}

// The header length, or 0 when the saved text starts with no dump header. The saved copy
// is no string: the header is parsed from a terminated copy of its first bytes.
size_t read_kmsg_hdr(const char *buffer, size_t size, struct timespec64 *time, bool *compressed)
{
	char head[kDumpHeaderMax + 16];
	size_t n = min_t(size_t, size, sizeof(head) - 1);
	memcpy(head, buffer, n);
	head[n] = 0;
	long long sec = 0;
	unsigned long usec = 0;
	char data_type = 0;
	int header_length = 0;
	// %n is stored only when the scan reaches the end of the format, so a length of 0 marks an
	// incomplete header. A header without the type letter is tried second and counts as
	// uncompressed.
	if (sscanf(head, "====%lld.%lu-%c\n%n", &sec, &usec, &data_type, &header_length) == 3 && header_length > 0) {
		*compressed = data_type == 'C';
	} else if (header_length = 0, sscanf(head, "====%lld.%lu\n%n", &sec, &usec, &header_length) == 2 &&
		   header_length > 0) {
		*compressed = false;
	} else {
		time->tv_sec = 0;
		time->tv_nsec = 0;
		*compressed = false;
		return 0;
	}
	// Microseconds of a million or more carry into the seconds: 1500000 adds 1 second and leaves
	// 500000000 nanoseconds.
	time->tv_sec = sec + (long long)(usec / 1000000);
	time->tv_nsec = (long)(usec % 1000000) * 1000;
	return min_t(size_t, (size_t)header_length, size);
}

unsigned long long entry_ts(const char *p)
{
	struct pstore_ftrace_record rec;
	// Copied out because an entry's place in the saved log need not be aligned for the struct.
	memcpy(&rec, p, sizeof(rec));
	return pstore_ftrace_read_timestamp(&rec);
}

// Gives one record per call: dump zones first, then console, user messages and function trace. The
// read counters in cxt keep the place between calls, and ramoops_pstore_open rewinds them. The
// result is the text's size, 0 when nothing is left, or a negative error; record->buf passes to
// the caller, who frees it.
ssize_t ramoops_pstore_read(struct pstore_record *record)
{
	struct ramoops_state *cxt = static_cast<struct ramoops_state *>(record->psi->data);
	struct persistent_ram_zone *prz = nullptr;
	struct persistent_ram_zone *merged = nullptr;
	size_t header_length = 0;

	record->time.tv_sec = 0;
	record->time.tv_nsec = 0;
	record->compressed = false;

	while (cxt->dump_read_cnt < cxt->max_dump_cnt && !prz) {
		// The counter moves on before the zone is judged, so a skipped zone is not tried again in
		// the same pass.
		prz = get_next_prz(cxt->dprzs, cxt->dump_read_cnt++, record);
		if (!prz_ok(prz)) {
			prz = nullptr;
			continue;
		}
		header_length = read_kmsg_hdr(static_cast<const char *>(persistent_ram_old(prz)),
					      persistent_ram_old_size(prz), &record->time, &record->compressed);
		if (!header_length) {
			// Not a dump of ours: drop it.
			persistent_ram_free_old(prz);
			// Without clearing the zone too, get_next_prz would save the same bytes again on the
			// next pass.
			persistent_ram_zap(prz);
			prz = nullptr;
		} else if (header_length == persistent_ram_old_size(prz)) {
			// A header and no text: an empty answer would end the core's pass and hide
			// every record after this zone. There is nothing to show.
			prz = nullptr;
		}
	}
	// The post-increment offers this zone once per pass; later calls find the counter above zero
	// and go on to the next kind.
	if (!prz_ok(prz) && !cxt->console_read_cnt++)
		prz = get_next_prz(&cxt->cprz, 0, record);
	if (!prz_ok(prz) && !cxt->pmsg_read_cnt++)
		prz = get_next_prz(&cxt->mprz, 0, record);

	if (!prz_ok(prz)) {
		if (cxt->flags & RAMOOPS_FLAG_FTRACE_PER_CPU) {
			// With a zone per CPU the counter serves as a once-only mark, as all zones become one
			// record. In the other branch it is an index.
			if (!cxt->ftrace_read_cnt++ && cxt->max_ftrace_cnt) {
				// A temporary zone that holds only the merged log and the ECC totals; it is freed
				// before this call returns.
				merged = static_cast<struct persistent_ram_zone *>(
					kzalloc(sizeof(struct persistent_ram_zone), GFP_KERNEL));
				if (!merged)
					return -ENOMEM;
				merged->ecc_info.ecc_size = cxt->ecc_info.ecc_size;
				for (unsigned int i = 0; i < cxt->max_ftrace_cnt; i++) {
					struct persistent_ram_zone *next = get_next_prz(cxt->fprzs, i, record);
					if (!prz_ok(next))
						continue;
					merged->corrected_bytes += next->corrected_bytes;
					merged->bad_blocks += next->bad_blocks;
					char *out;
					size_t out_size;
					// The zones are folded in one by one. The first turn starts from a null log of
					// size 0, and each result is a fresh buffer that replaces the previous log
					// once that has been freed.
					int err = ramoops_merge_ftrace(merged->old_log, merged->old_log_size,
								       static_cast<const char *>(persistent_ram_old(next)),
								       persistent_ram_old_size(next), &out, &out_size);
					if (err) {
						persistent_ram_free_old(merged);
						kfree(merged);
						return err;
					}
					persistent_ram_free_old(merged);
					merged->old_log = out;
					merged->old_log_size = out_size;
				}
				record->type = PSTORE_TYPE_FTRACE;
				record->id = 0;
				prz = merged;
			}
		} else {
			while (cxt->ftrace_read_cnt < cxt->max_ftrace_cnt && !prz) {
				prz = get_next_prz(cxt->fprzs, cxt->ftrace_read_cnt++, record);
				if (!prz_ok(prz))
					prz = nullptr;
			}
		}
	}

	ssize_t size = 0;
	if (prz_ok(prz)) {
		size = (ssize_t)(persistent_ram_old_size(prz) - header_length);
		ssize_t ecc_notice = persistent_ram_ecc_string(prz, nullptr, 0);
		// Room for the text, the ECC notice behind it and a final zero. The notice's length is
		// reported in ecc_notice_size and is not part of the returned size.
		record->buf = static_cast<char *>(kmalloc((size_t)(size + ecc_notice + 1), GFP_KERNEL));
		if (!record->buf) {
			size = -ENOMEM;
		} else {
			if (size)
				memcpy(record->buf, (char *)persistent_ram_old(prz) + header_length, (size_t)size);
			persistent_ram_ecc_string(prz, record->buf + size, (size_t)ecc_notice + 1);
			record->buf[size + ecc_notice] = 0;
			record->ecc_notice_size = ecc_notice;
		}
	}
	if (merged) {
		// Freed only now, since the copy into record->buf reads from its log.
		persistent_ram_free_old(merged);
		kfree(merged);
	}
	return size;
}

size_t write_kmsg_hdr(struct persistent_ram_zone *prz, struct pstore_record *record)
{
	char hdr[kDumpHeaderMax + 1];
	// Has to stay in the form read_kmsg_hdr parses. A time of 1700000000 seconds and 123456000
	// nanoseconds, uncompressed, gives "====1700000000.123456-D" and a newline, 24 characters.
	int len = snprintf(hdr, sizeof(hdr), "====%lld.%06lu-%c\n", (long long)record->time.tv_sec,
			   (unsigned long)(record->time.tv_nsec / 1000), record->compressed ? 'C' : 'D');
	if (len <= 0)
		return 0;
	size_t n = min_t(size_t, (size_t)len, kDumpHeaderMax);
	persistent_ram_write(prz, hdr, (unsigned int)n);
	return n;
}

// Console, function-trace and user-message records are appended to their zones. A dump instead
// replaces the whole content of the next dump zone. A zone that was not configured gives an error.
int ramoops_pstore_write(struct pstore_record *record)
{
	struct ramoops_state *cxt = static_cast<struct ramoops_state *>(record->psi->data);
	size_t size = record->size > 0 ? (size_t)record->size : 0;

	switch (record->type) {
	case PSTORE_TYPE_CONSOLE:
		if (!cxt->cprz)
			return -ENOMEM;
		persistent_ram_write(cxt->cprz, record->buf, (unsigned int)size);
		return 0;
	case PSTORE_TYPE_FTRACE: {
		if (!cxt->fprzs)
			return -ENOMEM;
		unsigned int zonenum = 0;
		if (cxt->flags & RAMOOPS_FLAG_FTRACE_PER_CPU)
			zonenum = raw_smp_processor_id();
		// Keeps the index inside fprzs, which has one entry per possible CPU in per-CPU mode and
		// otherwise a single one.
		if (zonenum >= cxt->max_ftrace_cnt)
			return -ENOMEM;
		persistent_ram_write(cxt->fprzs[zonenum], record->buf, (unsigned int)size);
		return 0;
	}
	case PSTORE_TYPE_PMSG:
		if (!cxt->mprz)
			return -ENOMEM;
		persistent_ram_write(cxt->mprz, record->buf, (unsigned int)size);
		return 0;
	case PSTORE_TYPE_DMESG:
		break;
	default:
		return -EINVAL;
	}

	if (!cxt->max_dump_cnt)
		return -ENOSPC;
	// One record per dump zone: the part holding the newest lines, which the core makes
	// first.
	if (record->part != 1)
		return -ENOSPC;

	struct persistent_ram_zone *prz = cxt->dprzs[cxt->dump_write_cnt];
	// Cleared first, so that the zone holds this dump alone and the header stands at its start,
	// where read_kmsg_hdr looks for it.
	persistent_ram_zap(prz);
	size_t hlen = write_kmsg_hdr(prz, record);
	if (!hlen)
		return -ENOMEM;
	if (hlen < prz->buffer_size) {
		// The core's buffer is as large as a dump zone, so a full record does not fit beside the
		// header. In a zone of 4096 bytes a 24-byte header leaves 4072 for the text.
		if (size + hlen > prz->buffer_size)
			size = prz->buffer_size - hlen;
		persistent_ram_write(prz, record->buf, (unsigned int)size);
	}
	// The zones are used in turn: with three of them dumps go to 0, 1, 2 and then 0 again,
	// replacing the oldest. The index starts at 0 on each attach.
	cxt->dump_write_cnt = (cxt->dump_write_cnt + 1) % cxt->max_dump_cnt;
	return 0;
}

int ramoops_pstore_write_user(struct pstore_record *record, const char __user *buf)
{
	struct ramoops_state *cxt = static_cast<struct ramoops_state *>(record->psi->data);
	if (record->type != PSTORE_TYPE_PMSG)
		return -EINVAL;
	if (!cxt->mprz)
		return -ENOMEM;
	int ret = persistent_ram_write_user(cxt->mprz, buf, (unsigned int)record->size);
	// A count of bytes written is turned into 0, the same success value that ramoops_pstore_write
	// gives.
	return ret < 0 ? ret : 0;
}

int ramoops_pstore_erase(struct pstore_record *record)
{
	struct ramoops_state *cxt = static_cast<struct ramoops_state *>(record->psi->data);
	struct persistent_ram_zone *prz;

	switch (record->type) {
	case PSTORE_TYPE_DMESG:
		// The count is 0 when there are no dump zones, so this test also covers a null array; the
		// function-trace case works the same way.
		if (record->id >= cxt->max_dump_cnt)
			return -EINVAL;
		prz = cxt->dprzs[record->id];
		break;
	case PSTORE_TYPE_CONSOLE:
		prz = cxt->cprz;
		break;
	case PSTORE_TYPE_FTRACE:
		if (record->id >= cxt->max_ftrace_cnt)
			return -EINVAL;
		prz = cxt->fprzs[record->id];
		break;
	case PSTORE_TYPE_PMSG:
		prz = cxt->mprz;
		break;
	default:
		return -EINVAL;
	}
	if (!prz)
		return -EINVAL;
	// Both copies have to go: the saved one in memory and the zone's own content. If either
	// stayed, a later load could bring the record back.
	persistent_ram_free_old(prz);
	persistent_ram_zap(prz);
	return 0;
}

// Rewinds the read position so that a pass starts at the first dump zone. The core calls it under
// read_mutex, which also covers the reads that follow. The write index is left alone.
int ramoops_pstore_open(struct pstore_info *psi)
{
	struct ramoops_state *cxt = static_cast<struct ramoops_state *>(psi->data);
	cxt->dump_read_cnt = 0;
	cxt->console_read_cnt = 0;
	cxt->ftrace_read_cnt = 0;
	cxt->pmsg_read_cnt = 0;
	return 0;
}

// Frees the first cnt zones and then the array; ramoops_init_przs passes the number made so far
// when it gives up halfway.
void free_zone_array(struct persistent_ram_zone **przs, unsigned int cnt)
{
	if (!przs)
		return;
	for (unsigned int i = 0; i < cnt; i++)
		persistent_ram_free(przs[i]);
	kfree(przs);
}

void ramoops_free_przs(struct ramoops_state *cxt)
{
	free_zone_array(cxt->dprzs, cxt->max_dump_cnt);
	// Pointers and counts are cleared together, since the read, write and erase paths use the
	// count to decide whether the array may be indexed.
	cxt->dprzs = nullptr;
	cxt->max_dump_cnt = 0;
	free_zone_array(cxt->fprzs, cxt->max_ftrace_cnt);
	cxt->fprzs = nullptr;
	cxt->max_ftrace_cnt = 0;
}

// Whether [*paddr, *paddr + sz) lies inside the region.
bool fits(const struct ramoops_state *cxt, phys_addr_t paddr, size_t sz)
{
	// An address below the region wraps to a huge value and fails the first test. Comparing sz
	// with what is left avoids a sum that could overflow: in a region of 0x100000 with 0xF0000
	// used, 0x20000 exceeds the remaining 0x10000.
	size_t used = (size_t)(paddr - cxt->phys_addr);
	return used <= cxt->size && sz <= cxt->size - used;
}

// Dump zones (record_size given: count = area / record size) or function-trace zones
// (record_size 0: the count is given in *cnt).
int ramoops_init_przs(const char *name, struct device *dev, struct ramoops_state *cxt,
		      struct persistent_ram_zone ***przs, phys_addr_t *paddr, size_t mem_sz, size_t record_size,
		      unsigned int *cnt, u32 sig, u32 flags)
{
	// An area of size 0 is no error: the count becomes 0, the array stays null and *paddr does not
	// move.
	if (!mem_sz) {
		*cnt = 0;
		return 0;
	}
	if (!fits(cxt, *paddr, mem_sz)) {
		dev_err(dev, "no room for %s mem region (0x%zx@0x%llx) in (0x%lx@0x%llx)\n", name, mem_sz,
			(unsigned long long)*paddr, cxt->size, (unsigned long long)cxt->phys_addr);
		*cnt = 0;
		return -ENOMEM;
	}
	size_t zone_sz;
	if (!record_size) {
		// Reached for dumps when no record size was given: the count is still 0, so no dump zones
		// are made and the next area starts at the same address.
		if (!*cnt)
			return 0;
		// The area is shared equally: 4096 bytes among 8 CPUs gives 512 each. More zones than
		// bytes would give 0, which is refused.
		record_size = mem_sz / *cnt;
		if (!record_size) {
			dev_err(dev, "%s record size == 0 (%zu / %u)\n", name, mem_sz, *cnt);
			*cnt = 0;
			return -ENOMEM;
		}
		zone_sz = record_size;
	} else {
		*cnt = (unsigned int)(mem_sz / record_size);
		// The area is smaller than one record. This is an error, so ramoops_attach fails rather
		// than running without dump zones.
		if (!*cnt) {
			dev_err(dev, "%s record count == 0 (%zu / %zu)\n", name, mem_sz, record_size);
			return -ENOMEM;
		}
		// The remainder is spread over the zones.
		zone_sz = mem_sz / *cnt;
		// For example, 10000 bytes with records of 4096 give 2 zones of 5000 bytes each.
		if (!zone_sz) {
			dev_err(dev, "%s zone size == 0\n", name);
			*cnt = 0;
			return -ENOMEM;
		}
	}

	auto **prz_ar = static_cast<struct persistent_ram_zone **>(
		kcalloc(*cnt, sizeof(struct persistent_ram_zone *), GFP_KERNEL));
	if (!prz_ar) {
		*cnt = 0;
		return -ENOMEM;
	}
	for (unsigned int i = 0; i < *cnt; i++) {
		char *label = *cnt == 1 ? kasprintf(GFP_KERNEL, "ramoops:%s", name)
					: kasprintf(GFP_KERNEL, "ramoops:%s(%u/%u)", name, i, *cnt - 1);
		struct persistent_ram_zone *prz =
			persistent_ram_new(*paddr, zone_sz, sig, &cxt->ecc_info, cxt->memtype, flags, label);
		kfree(label);
		if (IS_ERR(prz)) {
			int err = (int)PTR_ERR(prz);
			dev_err(dev, "failed to request %s mem region (0x%zx@0x%llx): %d\n", name, zone_sz,
				(unsigned long long)*paddr, err);
			// Only the i zones made so far exist. The caller's array pointer has not been set yet,
			// so with the count back at 0 ramoops_free_przs finds nothing to free twice.
			free_zone_array(prz_ar, i);
			*cnt = 0;
			return err;
		}
		// The name must be one of the core's type words, because get_next_prz copies this type
		// into the records it reports.
		prz->type = pstore_name_to_type(name);
		prz_ar[i] = prz;
		*paddr += zone_sz;
	}
	*przs = prz_ar;
	return 0;
}

// The single-zone counterpart of ramoops_init_przs. Size 0 succeeds and leaves the pointer null,
// which the write and erase paths test for; *paddr moves on only on success.
int ramoops_init_prz(const char *name, struct device *dev, struct ramoops_state *cxt,
		     struct persistent_ram_zone **prz, phys_addr_t *paddr, size_t sz, u32 sig)
{
	if (!sz)
		return 0;
	if (!fits(cxt, *paddr, sz)) {
		dev_err(dev, "no room for %s mem region (0x%zx@0x%llx) in (0x%lx@0x%llx)\n", name, sz,
			(unsigned long long)*paddr, cxt->size, (unsigned long long)cxt->phys_addr);
		return -ENOMEM;
	}
	char *label = kasprintf(GFP_KERNEL, "ramoops:%s", name);
	struct persistent_ram_zone *z =
		persistent_ram_new(*paddr, sz, sig, &cxt->ecc_info, cxt->memtype, PRZ_FLAG_ZAP_OLD, label);
	kfree(label);
	if (IS_ERR(z)) {
		int err = (int)PTR_ERR(z);
		dev_err(dev, "failed to request %s mem region (0x%zx@0x%llx): %d\n", name, sz,
			(unsigned long long)*paddr, err);
		return err;
	}
	z->type = pstore_name_to_type(name);
	*prz = z;
	*paddr += sz;
	return 0;
}

int parse_u32(struct device *dev, const char *name, u32 def, u32 *out)
{
	u32 v;
	int ret = of_property_read_u32(dev->of_node, name, &v);
	// -EINVAL means the property is absent, so the default applies; any other error comes from a
	// property that is there but cannot be read.
	if (ret == -EINVAL) {
		v = def;
	} else if (ret < 0) {
		dev_err(dev, "failed to parse property %s: %d\n", name, ret);
		return ret;
	}
	// Some of these values end up in int fields, where 0x80000000 or more would turn negative.
	if (v > (u32)kIntMax) {
		dev_err(dev, "%s %u > INT_MAX\n", name, v);
		return -EOVERFLOW;
	}
	*out = v;
	return 0;
}

// The index fills the %u in fmt, giving names such as KDMESG0; formats without %u ignore it. A
// failure is only logged, since the zone works without its minidump entry.
void add_minidump(struct persistent_ram_zone *prz, const char *fmt, unsigned int index, const char *failure)
{
	struct md_region md = {};
	snprintf(md.name, sizeof(md.name), fmt, index);
	md.virt_addr = (u64)(unsigned long)prz->vaddr;
	md.phys_addr = prz->paddr;
	md.size = prz->size;
	if (zrm_minidump_add_region(&md) < 0)
		pr_err("failed to add %s in minidump\n", failure);
}

void ramoops_register_minidump(struct ramoops_state *cxt)
{
	for (unsigned int i = 0; i < cxt->max_dump_cnt; i++)
		add_minidump(cxt->dprzs[i], "KDMESG%u", i, "dmesg");
	if (cxt->cprz)
		add_minidump(cxt->cprz, "KCONSOLE", 0, "console");
	for (unsigned int i = 0; i < cxt->max_ftrace_cnt; i++)
		add_minidump(cxt->fprzs[i], "KFTRACE%u", i, "ftrace");
	if (cxt->mprz)
		add_minidump(cxt->mprz, "KPMSG", 0, "pmsg");
}

// Works on a partly built state as well, because ramoops_attach zeroes everything before making
// the first zone. Pointers are cleared after freeing.
void release_all(struct ramoops_state *cxt)
{
	kfree(cxt->pstore.buf);
	cxt->pstore.buf = nullptr;
	cxt->pstore.bufsize = 0;
	persistent_ram_free(cxt->mprz);
	cxt->mprz = nullptr;
	persistent_ram_free(cxt->cprz);
	cxt->cprz = nullptr;
	ramoops_free_przs(cxt);
}

int ramoops_probe(struct platform_device *pdev)
{
	return ramoops_attach(pdev);
}

int ramoops_remove(struct platform_device *pdev)
{
	return ramoops_detach(pdev);
}

const struct of_device_id dt_match[] = {
	{.compatible = "ramoops"},
	{},
};

struct platform_driver ramoops_driver = {
	.probe = ramoops_probe,
	.remove = ramoops_remove,
	.driver = {.name = "ramoops", .of_match_table = dt_match},
};

// Turns the parameters into a platform device that the driver then binds like any other. It does
// nothing when no memory size was given.
void ramoops_register_dummy(void)
{
	const struct ramoops_module_params &p = ramoops_params;
	if (!p.mem_size)
		return;
	pr_info("using module parameters\n");
	struct ramoops_platform_data pdata = {};
	pdata.mem_size = p.mem_size;
	pdata.mem_address = (phys_addr_t)p.mem_address;
	pdata.mem_type = p.mem_type;
	pdata.record_size = p.record_size;
	pdata.console_size = p.console_size;
	pdata.ftrace_size = p.ftrace_size;
	pdata.pmsg_size = p.pmsg_size;
	// A max_reason of 0 or more wins. Otherwise dump_oops decides if it was given: 0 means panics
	// only, any other value oopses too. With neither, oopses are included.
	if (p.max_reason >= 0)
		pdata.max_reason = p.max_reason;
	else if (p.dump_oops != -1)
		pdata.max_reason = p.dump_oops ? KMSG_DUMP_OOPS : KMSG_DUMP_PANIC;
	else
		pdata.max_reason = KMSG_DUMP_OOPS;
	pdata.flags = RAMOOPS_FLAG_FTRACE_PER_CPU;
	// An ecc of 1 is a plain switch and means 16 bytes; other values are taken as the size itself.
	pdata.ecc_info.ecc_size = p.ecc == 1 ? 16 : p.ecc;

	long err = -ENOMEM;
	struct platform_device *pdev = platform_device_alloc("ramoops", PLATFORM_DEVID_NONE);
	if (pdev) {
		// platform_device_add_data copies pdata, which is needed because the driver is registered,
		// and probes, after this stack frame is gone.
		err = platform_device_add_data(pdev, &pdata, sizeof(pdata));
		if (!err)
			err = platform_device_add(pdev);
		// Dropping the reference frees the device; dummy is set only for one that was really
		// added.
		if (err)
			platform_device_put(pdev);
		else
			dummy = pdev;
	}
	if (err)
		pr_info("could not create platform device: %ld\n", err);
}

} // namespace

// Merges two logs, each already in time order, into a new buffer that the caller must free. The
// inputs are left untouched, and either may be empty.
int ramoops_merge_ftrace(const char *a, size_t a_size, const char *b, size_t b_size, char **out, size_t *out_size)
{
	constexpr size_t kEntry = sizeof(struct pstore_ftrace_record);
	// Whole entries from the end: a partial one at the start is dropped.
	a += a_size % kEntry;
	// The pointer has to move before the size is cut, since afterwards the remainder would be 0.
	a_size -= a_size % kEntry;
	b += b_size % kEntry;
	b_size -= b_size % kEntry;
	size_t total = a_size + b_size;
	// At least one byte is asked for, so two empty logs still give a real buffer and a null result
	// means out of memory.
	char *dst = static_cast<char *>(kmalloc(total ?: 1, GFP_KERNEL));
	if (!dst)
		return -ENOMEM;
	size_t i = 0, j = 0, k = 0;
	while (i < a_size && j < b_size) {
		// The later zone's entry goes first on equal stamps.
		if (entry_ts(a + i) < entry_ts(b + j)) {
			memcpy(dst + k, a + i, kEntry);
			i += kEntry;
		} else {
			memcpy(dst + k, b + j, kEntry);
			j += kEntry;
		}
		k += kEntry;
	}
	// At least one log is used up by now, so no more than one of these two copies moves any bytes.
	memcpy(dst + k, a + i, a_size - i);
	k += a_size - i;
	memcpy(dst + k, b + j, b_size - j);
	*out = dst;
	*out_size = total;
	return 0;
}

// Fills pdata from the node: the region from the device's first memory resource, the rest from
// properties. The caller passes pdata zeroed. The first bad property ends the parse with its
// error.
int ramoops_parse_node(struct platform_device *pdev, struct ramoops_platform_data *pdata)
{
	struct device *dev = &pdev->dev;
	struct device_node *of_node = dev->of_node;
	struct resource *res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
	if (!res) {
		dev_err(dev, "failed to locate DT /reserved-memory resource\n");
		return -EINVAL;
	}
	pdata->mem_size = (unsigned long)resource_size(res);
	pdata->mem_address = res->start;

	u32 v;
	// An explicit mem-type wins; "unbuffered" is looked at only when it cannot be read.
	if (of_property_read_u32(of_node, "mem-type", &v) == 0)
		pdata->mem_type = v;
	else
		pdata->mem_type = of_property_read_bool(of_node, "unbuffered") ? 1 : 0;
	bool dump_oops = !of_property_read_bool(of_node, "no-dump-oops");

	// Exactly one of the three pointers is set in each row and says where the parsed value goes.
	struct {
		const char *name;
		unsigned long *ul;
		int *i;
		u32 *u;
		u32 def;
	} fields[] = {
		{"record-size", &pdata->record_size, nullptr, nullptr, 0},
		{"console-size", &pdata->console_size, nullptr, nullptr, 0},
		{"ftrace-size", &pdata->ftrace_size, nullptr, nullptr, 0},
		{"pmsg-size", &pdata->pmsg_size, nullptr, nullptr, 0},
		{"ecc-size", nullptr, &pdata->ecc_info.ecc_size, nullptr, 0},
		{"flags", nullptr, nullptr, &pdata->flags, 0},
		{"max-reason", nullptr, &pdata->max_reason, nullptr,
		 (u32)(dump_oops ? KMSG_DUMP_OOPS : KMSG_DUMP_PANIC)},
	};
	for (auto &f : fields) {
		int ret = parse_u32(dev, f.name, f.def, &v);
		if (ret)
			return ret;
		if (f.ul)
			*f.ul = v;
		else if (f.i)
			*f.i = (int)v;
		else
			*f.u = v;
	}

	// A node outside /reserved-memory that names only a record size keeps the older
	// layout: console and user-message zones of that size beside the dumps.
	struct device_node *parent = of_get_parent(of_node);
	if (!of_node_name_eq(parent, "reserved-memory") && !pdata->console_size && !pdata->ftrace_size &&
	    !pdata->pmsg_size && !pdata->ecc_info.ecc_size) {
		pdata->console_size = pdata->record_size;
		pdata->pmsg_size = pdata->record_size;
	}
	// Gives back the reference that of_get_parent took.
	of_node_put(parent);
	return 0;
}

// Checks the sizes, cuts the region into zones and registers with the core. A failure after the
// state is cleared goes through release_all and leaves attached false, so another device may still
// attach.
int ramoops_attach(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct ramoops_platform_data *pdata = static_cast<struct ramoops_platform_data *>(dev_get_platdata(dev));
	struct ramoops_platform_data pdata_local;
	struct ramoops_state *cxt = &ramoops_oops_cxt;
	int err = -EINVAL;

	// One region only: the core takes one backend.
	if (cxt->attached) {
		pr_err("already initialized\n");
		return -EINVAL;
	}
	// Platform data wins over the node; the node is parsed only when there is none.
	if (dev->of_node && !pdata) {
		memset(&pdata_local, 0, sizeof(pdata_local));
		pdata = &pdata_local;
		err = ramoops_parse_node(pdev, pdata);
		if (err < 0)
			return err;
	}
	if (!pdata) {
		pr_err("NULL platform data\n");
		return -EINVAL;
	}
	if (!pdata->mem_size ||
	    (!pdata->record_size && !pdata->console_size && !pdata->ftrace_size && !pdata->pmsg_size)) {
		pr_err("The memory size and the record/console size must be non-zero\n");
		return -EINVAL;
	}
	// Sizes are rounded down in pdata itself, so the copies in cxt and the values shown in the
	// parameters agree.
	if (pdata->record_size)
		pdata->record_size = rounddown_pow_of_two_sz(pdata->record_size);
	if (pdata->console_size)
		pdata->console_size = rounddown_pow_of_two_sz(pdata->console_size);
	if (pdata->ftrace_size)
		pdata->ftrace_size = rounddown_pow_of_two_sz(pdata->ftrace_size);
	if (pdata->pmsg_size)
		pdata->pmsg_size = rounddown_pow_of_two_sz(pdata->pmsg_size);

	// Clears every pointer, count and index, which release_all depends on if a later step fails.
	memset(cxt, 0, sizeof(*cxt));
	cxt->size = pdata->mem_size;
	cxt->phys_addr = pdata->mem_address;
	cxt->memtype = pdata->mem_type;
	cxt->record_size = pdata->record_size;
	cxt->console_size = pdata->console_size;
	cxt->ftrace_size = pdata->ftrace_size;
	cxt->pmsg_size = pdata->pmsg_size;
	cxt->flags = pdata->flags;
	cxt->ecc_info = pdata->ecc_info;

	// Dumps, console, function trace and user messages follow each other in this order, and paddr
	// moves along. The previous boot's records are found only where that boot put them, so a
	// change of order or sizes loses them.
	phys_addr_t paddr = cxt->phys_addr;
	size_t others = cxt->console_size + cxt->ftrace_size + cxt->pmsg_size;
	// Dumps get what the fixed areas leave. In a region of 1048576 bytes with three areas of 4096,
	// that is 1036288 bytes, or 253 zones of 4096. If nothing is left, the size is 0 and no dump
	// zones are made.
	size_t dump_mem_sz = others < cxt->size ? cxt->size - others : 0;
	err = ramoops_init_przs("dmesg", dev, cxt, &cxt->dprzs, &paddr, dump_mem_sz, cxt->record_size,
				&cxt->max_dump_cnt, 0, 0);
	if (err)
		goto fail;
	err = ramoops_init_prz("console", dev, cxt, &cxt->cprz, &paddr, cxt->console_size, 0);
	if (err)
		goto fail;
	// Set beforehand because ramoops_init_przs shares the area by this count; it puts the count
	// back to 0 when the area's size is 0. Per-CPU zones go without a lock, as each is written by
	// its own CPU.
	cxt->max_ftrace_cnt = (cxt->flags & RAMOOPS_FLAG_FTRACE_PER_CPU) ? num_possible_cpus() : 1;
	err = ramoops_init_przs("ftrace", dev, cxt, &cxt->fprzs, &paddr, cxt->ftrace_size, 0, &cxt->max_ftrace_cnt,
				kFtraceSig, (cxt->flags & RAMOOPS_FLAG_FTRACE_PER_CPU) ? PRZ_FLAG_NO_LOCK : 0);
	if (err)
		goto fail;
	err = ramoops_init_prz("pmsg", dev, cxt, &cxt->mprz, &paddr, cxt->pmsg_size, 0);
	if (err)
		goto fail;

	cxt->pstore.owner = nullptr;
	cxt->pstore.name = "ramoops";
	cxt->pstore.data = cxt;
	cxt->pstore.open = ramoops_pstore_open;
	cxt->pstore.read = ramoops_pstore_read;
	cxt->pstore.write = ramoops_pstore_write;
	cxt->pstore.write_user = ramoops_pstore_write_user;
	cxt->pstore.erase = ramoops_pstore_erase;
	// Only front ends that have a zone are announced, so the core does not start one whose writes
	// would fail.
	cxt->pstore.flags = 0;
	if (cxt->max_dump_cnt)
		cxt->pstore.flags |= PSTORE_FLAGS_DMESG;
	if (cxt->console_size)
		cxt->pstore.flags |= PSTORE_FLAGS_CONSOLE;
	if (cxt->max_ftrace_cnt)
		cxt->pstore.flags |= PSTORE_FLAGS_FTRACE;
	if (cxt->pmsg_size)
		cxt->pstore.flags |= PSTORE_FLAGS_PMSG;
	if (cxt->pstore.flags & PSTORE_FLAGS_DMESG) {
		// One buffer serves all dumps and is as large as a dump zone, the most that one record
		// could fill.
		cxt->pstore.bufsize = cxt->dprzs[0]->buffer_size;
		cxt->pstore.buf = static_cast<char *>(kzalloc(cxt->pstore.bufsize, GFP_KERNEL));
		if (!cxt->pstore.buf) {
			pr_err("cannot allocate pstore crash dump buffer\n");
			err = -ENOMEM;
			goto fail;
		}
	}
	cxt->pstore.max_reason = pdata->max_reason;

	// Zones, buffer and callbacks must be complete by now: with the file system mounted, the core
	// reads the old records before this call returns.
	err = pstore_register(&cxt->pstore);
	if (err) {
		pr_err("registering with pstore failed\n");
		goto fail;
	}
	cxt->attached = true;

	// The values in effect, for whoever reads the parameters.
	ramoops_params.mem_size = pdata->mem_size;
	ramoops_params.mem_address = pdata->mem_address;
	ramoops_params.record_size = pdata->record_size;
	ramoops_params.console_size = pdata->console_size;
	ramoops_params.ftrace_size = pdata->ftrace_size;
	ramoops_params.pmsg_size = pdata->pmsg_size;
	ramoops_params.max_reason = pdata->max_reason;

	pr_info("using 0x%lx@0x%llx, ecc: %d\n", cxt->size, (unsigned long long)cxt->phys_addr,
		cxt->ecc_info.ecc_size);
	ramoops_register_minidump(cxt);
	return 0;

fail:
	release_all(cxt);
	return err;
}

// Unregistering comes first: it stops the timer, the work and the front ends, which would
// otherwise reach zones already freed. A device that never attached gets 0.
int ramoops_detach(struct platform_device *pdev)
{
	struct ramoops_state *cxt = &ramoops_oops_cxt;
	if (!cxt->attached)
		return 0;
	pstore_unregister(&cxt->pstore);
	release_all(cxt);
	cxt->attached = false;
	return 0;
}

// The parameter device is added before the driver, so registering the driver can bind it at once.
// A failure to make that device is only logged; the result is the driver's.
int ramoops_init(void)
{
	ramoops_register_dummy();
	int ret = platform_driver_register(&ramoops_driver);
	if (ret && dummy) {
		platform_device_unregister(dummy);
		dummy = nullptr;
	}
	return ret;
}

void ramoops_exit(void)
{
	// Removing the driver detaches the region through ramoops_remove while the device still
	// exists.
	platform_driver_unregister(&ramoops_driver);
	if (dummy) {
		platform_device_unregister(dummy);
		dummy = nullptr;
	}
}

// This level runs ahead of the core's late_initcall, so pstore_register has to work before
// pstore_init has run.
postcore_initcall(ramoops_init);
