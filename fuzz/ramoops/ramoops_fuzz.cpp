// Attaches the RAM backend over a region whose bytes are the input, as a warm reset would
// leave them, and runs the read pass the persistent store makes at mount, erasing every
// record it gets. Byte 0 picks the layout (plain, parity 16, per-CPU function-trace zones
// with parity); the rest is the region from its start, zeroes after it. Dump and
// function-trace zones are the backend's; the last 4 KiB is a zone emptied after its save,
// as the console and user-message zones are (their front ends stay out of the run). Whatever the region
// holds: every zone's header is sane after the attach (an impossible one is reset), every
// record is at most its zones' capacity plus the parity notice, and nothing is leaked.
#include <cstring>

#include "fuzz_kernel.h"

#include <asm/ioremap.h>
#include <ombri/err.h>
#include <ombri/platform_device.h>
#include <ombri/pstore_ram.h>
#include <ombri/slab.h>

#include "../../fs/pstore/ram_internal.h"

namespace {

constexpr phys_addr_t kRegion = 0x4000000000ULL;
constexpr size_t kRegionSize = 32768;
alignas(4096) unsigned char region[kRegionSize];
struct platform_device *pdev;
// The longest notice: "\n%d Corrected bytes, %d unrecoverable blocks\n".
constexpr ssize_t kNoticeMax = 64;
constexpr size_t kTail = 4096;
bool warming_up;

void check_zone(struct persistent_ram_zone *prz)
{
	if (!prz)
		return;
	FUZZ_CHECK(persistent_ram_buffer_size(prz) <= prz->buffer_size);
	FUZZ_CHECK(persistent_ram_buffer_start(prz) <= persistent_ram_buffer_size(prz) ||
		   persistent_ram_buffer_size(prz) == prz->buffer_size);
	FUZZ_CHECK(persistent_ram_old_size(prz) <= prz->buffer_size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::boot_slab();
	fuzz::quiet_console();
	host_ioremap_model(kRegion, kRegionSize, region);
	pdev = platform_device_alloc("ramoops", -1);
	dev_set_name(&pdev->dev, "ramoops");
	// Each layout attached once unwatched: the minidump table keeps one entry per zone
	// name from then on.
	warming_up = true;
	for (uint8_t layout = 0; layout < 3; layout++) {
		uint8_t blank[1] = {layout};
		LLVMFuzzerTestOneInput(blank, sizeof(blank));
	}
	warming_up = false;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > kRegionSize + 1)
		return -1;
	memset(region, 0, sizeof(region));
	memcpy(region, data + 1, size - 1);

	struct ramoops_platform_data pdata = {};
	pdata.mem_address = kRegion;
	pdata.mem_size = kRegionSize - kTail;
	pdata.record_size = 4096;
	pdata.ftrace_size = 4096;
	pdata.max_reason = 2;
	switch (data[0] % 3) {
	case 0:
		break;
	case 1:
		pdata.ecc_info.ecc_size = 16;
		break;
	case 2:
		pdata.ecc_info.ecc_size = 16;
		pdata.ftrace_size = 8192;
		pdata.flags = RAMOOPS_FLAG_FTRACE_PER_CPU;
		break;
	}
	pdev->dev.platform_data = &pdata;

	fuzz::heap_watch watch;
	int err = ramoops_attach(pdev);
	FUZZ_CHECK_MSG(!err, "attach %d", err);
	struct ramoops_state *cxt = &ramoops_oops_cxt;
	size_t ftrace_capacity = 0;
	for (unsigned i = 0; i < cxt->max_dump_cnt; i++)
		check_zone(cxt->dprzs[i]);
	for (unsigned i = 0; i < cxt->max_ftrace_cnt; i++) {
		check_zone(cxt->fprzs[i]);
		ftrace_capacity += cxt->fprzs[i]->buffer_size;
	}
	check_zone(cxt->cprz);
	check_zone(cxt->mprz);

	struct persistent_ram_zone *tail = persistent_ram_new(kRegion + kRegionSize - kTail, kTail, 0, &pdata.ecc_info,
							       0, PRZ_FLAG_ZAP_OLD, "tail");
	FUZZ_CHECK(!IS_ERR(tail));
	check_zone(tail);
	FUZZ_CHECK(persistent_ram_buffer_size(tail) == 0);
	persistent_ram_free(tail);

	struct pstore_info *psi = &cxt->pstore;
	mutex_lock(&psi->read_mutex);
	psi->open(psi);
	for (int n = 0; n < 64; n++) {
		// As the core prepares it, less the time stamp (no clock runs here).
		struct pstore_record record = {};
		record.psi = psi;
		ssize_t got = psi->read(&record);
		if (got <= 0) {
			// As the core ends its pass: whatever buffer came with the end is freed.
			kfree(record.buf);
			break;
		}
		size_t capacity = 0;
		if (record.type == PSTORE_TYPE_DMESG)
			capacity = cxt->dprzs[record.id]->buffer_size;
		else if (record.type == PSTORE_TYPE_FTRACE)
			capacity = ftrace_capacity;
		FUZZ_CHECK_MSG(capacity && (size_t)got <= capacity, "type %d size %zd", record.type, got);
		FUZZ_CHECK(record.ecc_notice_size >= 0 && record.ecc_notice_size <= kNoticeMax);
		// The whole record is readable: data, notice and its terminating zero.
		volatile char last = record.buf[got + record.ecc_notice_size];
		FUZZ_CHECK(last == 0);
		record.size = got;
		FUZZ_CHECK(psi->erase(&record) == 0);
		kfree(record.buf);
	}
	mutex_unlock(&psi->read_mutex);
	ramoops_detach(pdev);
	pdev->dev.platform_data = nullptr;
	if (warming_up)
		watch.discard();
	else
		watch.check();
	return 0;
}
