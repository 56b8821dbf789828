// The firmware's tables the boot reads byte by byte: the TPM's final-events log (sized by
// walking its events with the digest sizes of the main log's first event) and the ESRT
// (checked against the memory map). The first input byte picks the table; the rest lands
// in simulated RAM where the table's address points, with zeroed RAM after it. A size the
// walk gives must stay within RAM; a recorded ESRT must be its header and entries and lie
// in its region; every early mapping is given back.
#include <cstring>

#include "fuzz_kernel.h"

#include <asm/memory.h>
#include <ombri/early_ioremap.h>
#include <ombri/efi.h>
#include <ombri/bitops.h>
#include <ombri/kernel.h>
#include <ombri/string.h>

#include "../../drivers/firmware/efi/esrt_internal.h"

namespace {

constexpr phys_addr_t kRam = 0x80000000;
constexpr size_t kRamSize = 256 << 10;
constexpr size_t kMax = 64 << 10;

u8 *ram;

void tpm(const u8 *data, size_t len)
{
	memcpy(ram, data, len);
	struct tpm2_digest_sizes sizes;
	if (tpm2_read_spec_id(kRam, &sizes))
		return;
	FUZZ_CHECK(sizes.nr >= 1 && sizes.nr <= TPM2_MAX_ALGS);
	// The events start where the input says (its first two bytes), as many as the next two.
	size_t start = len >= 4 ? (data[0] | data[1] << 8) % kMax : 0;
	u64 count = len >= 4 ? (data[2] | data[3] << 8) : 1;
	long size = tpm2_calc_event_log_size(kRam + start, count, &sizes, kRamSize - start);
	FUZZ_CHECK_MSG(size < 0 || start + (size_t)size <= kRamSize,
		       "%llu events from %zu measured %ld bytes", (unsigned long long)count, start, size);
	FUZZ_CHECK(size != 0 || count == 0);
}

void esrt(const u8 *data, size_t len)
{
	if (len < 3)
		return;
	// A region of 1 to 16 pages of the input's choosing, the table at an offset in it.
	static efi_memory_desc_t map[1];
	u64 pages = 1 + data[0] % 16;
	map[0] = {EFI_RUNTIME_SERVICES_DATA, 0, kRam, 0, pages, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB};
	efi.memmap.map = map;
	efi.memmap.map_end = map + 1;
	efi.memmap.desc_size = sizeof(map[0]);
	set_bit(EFI_MEMMAP, &efi.flags);
	set_bit(EFI_CONFIG_TABLES, &efi.flags);
	size_t off = (data[1] | data[2] << 8) % (pages * 4096 + 64);
	memcpy(ram + off, data + 3, len - 3);
	efi.esrt = kRam + off;
	esrt_data = 0;
	esrt_data_size = 0;
	efi_esrt_init();
	if (!esrt_data_size)
		return;
	u32 count;
	memcpy(&count, ram + off, 4);
	FUZZ_CHECK(esrt_data == kRam + off);
	FUZZ_CHECK(count <= 128 && esrt_data_size == 16 + 40 * (size_t)count);
	FUZZ_CHECK(off + esrt_data_size <= pages * 4096);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!size || size > kMax)
		return -1;
	static bool up;
	if (!up) {
		up = true;
		fuzz::quiet_console();
		ram = (u8 *)host_phys_ram_init(kRam, kRamSize);
		system_state = SYSTEM_BOOTING;
		early_ioremap_init();
	}
	memset(ram, 0, kRamSize);
	if (data[0] & 1)
		esrt(data + 1, size - 1);
	else
		tpm(data + 1, size - 1);
	FUZZ_CHECK(early_ioremap_leak_check() == 0);
	return 0;
}
