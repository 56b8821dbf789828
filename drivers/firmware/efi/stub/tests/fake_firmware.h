// A small UEFI firmware for the stub's host tests: boot and runtime services over a block
// of host memory whose addresses serve as physical addresses, a console that records what
// is printed, a file system of named byte strings, an RNG, graphics outputs, variables,
// and switches that make single calls fail. Runtime below the stub's: the firmware after
// boot, for the runtime wrappers and the variable and capsule layers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../stub_internal.h"

namespace fakefw {

// Plays two separate firmwares for host tests: Firmware for the time up to ExitBootServices, and
// Runtime for the services used afterwards. Firmware services are plain functions without a
// context argument, so each constructor publishes its object through a global, fw or rtfw, and
// fills the service tables with the functions below; only one object of each kind can be live at a
// time. A test sets switches and contents, runs the code under test through those tables, and then
// reads what was recorded. On the boot side, page calls split and merge a region list, and
// allocations and frees move the map key that ExitBootServices checks.
constexpr unsigned long kRamSize = 64UL << 20;
constexpr unsigned long kPage = 4096;

// A run of pages of one type. start is a byte address but pages is a count, and end() is
// exclusive: start 0x1000 with 2 pages ends at 0x3000.
struct Region {
	u32 type;
	u64 start, pages, attr;
	u64 end() const { return start + pages * kPage; }
};

struct OpenFile;

struct Firmware {
	// Memory: one block, 2 MiB aligned; a runtime-code and a runtime-data region at its
	// start, the running image in loader code, the rest conventional.
	u8 *ram = nullptr;
	// Kept in ascending address order without gaps: allocate_pages splits an entry in place, and
	// merge() compares only neighbours.
	std::vector<Region> regions;
	// Identifies the current state of the map. A key fetched before a later allocation or free,
	// pool buffers included, no longer satisfies exit_boot_services.
	unsigned long key = 1;
	unsigned long desc_size = 48; // larger than the record, as real firmware reports it
	// Outstanding pool buffers with their requested sizes. What is still here after a run was
	// never given back.
	std::map<void *, size_t> pools;
	// Up by one per successful allocate_pages, down by one per free_pages, so zero means that
	// nothing is still held.
	int allocated_page_ranges = 0;

	efi_system_table_t st{};
	efi_boot_services_t bs{};
	efi_runtime_services_t rt{};
	efi_simple_text_output_protocol_t con{};
	std::vector<efi_config_table_t> tables;
	efi_loaded_image_t loaded{};
	// Backing store of loaded.load_options, which points into this vector.
	std::vector<efi_char16_t> options;
	std::string out; // the console without carriage returns
	std::string raw;

	// Only the addresses of these bytes matter: they serve as distinct handles.
	u8 image_handle_obj = 0, device_handle_obj = 0;
	efi_handle_t image_handle = &image_handle_obj;

	// Files of the device the image came from.
	std::map<std::u16string, std::vector<u8>> files;
	// Upper bound for a single file_read. A small value forces the caller to loop over short
	// reads.
	unsigned long max_read_chunk = ~0UL;
	// Counts volume roots as well as files, so a root left open shows up too.
	int open_files = 0;
	efi_simple_file_system_protocol_t fs{};

	// The RNG.
	bool have_rng = true;
	efi_status_t rng_status = EFI_SUCCESS;
	// Makes get_rng refuse any named algorithm, while a null one still works.
	bool raw_unsupported = false;
	// The output is a running counter, hence predictable: the first bytes are 0x11, 0x12, 0x13,
	// and a later call continues where the last one stopped.
	u8 rng_next = 0x11;
	efi_rng_protocol_t rng{};

	// Graphics outputs: one handle each.
	struct Gop {
		efi_graphics_output_protocol_t proto{};
		efi_graphics_output_mode_t mode{};
		efi_graphics_output_mode_info_t info{};
		bool conout = false;
		u8 handle = 0;
	};
	// Pointers, so that the handle addresses inside each Gop stay put when the vector grows. The
	// destructor does not free them; they belong to whoever added them.
	std::vector<Gop *> gops;

	// Variables: name -> (attributes, one byte).
	std::map<std::u16string, std::pair<u32, u8>> vars;
	efi_status_t var_status = EFI_SUCCESS;

	// Failure switches.
	bool fail_loaded_image = false;
	bool fail_memory_map = false;
	bool fail_allocate_pages = false;
	bool fail_install_table = false;
	int exit_invalid_times = 0; // ExitBootServices reports a changed map this often
	efi_status_t exit_status = EFI_SUCCESS;
	efi_status_t svam_status = EFI_SUCCESS;
	// allocate_pages turns down a request that starts exactly at one of these, even if the range
	// is free, which exercises a caller's fallback to another address.
	std::vector<u64> refused_addresses;

	// What happened.
	int exit_calls = 0;
	bool exited = false;
	int svam_calls = 0;
	unsigned long svam_size = 0, svam_desc_size = 0;
	// Descriptors gathered over successive calls, whereas svam_size and svam_desc_size keep only
	// the latest call's values.
	std::vector<efi_memory_desc_t> svam_map;

	Firmware();
	~Firmware();
	void set_cmdline(const std::u16string &s, bool with_nul = true);
	void add_table(const efi_guid_t &g, void *t) { tables.push_back({g, t}); sync_tables(); }
	void sync_tables()
	{
		// Adding an entry may move the vector's storage, so the count and pointer the stub sees
		// have to be refreshed after each addition.
		st.nr_tables = tables.size();
		st.tables = tables.data();
	}
	void *find_table(const efi_guid_t &g)
	{
		for (auto &t : tables)
			if (efi_guideq(&t.guid, &g))
				return t.table;
		return nullptr;
	}
	u64 ram_base() const { return (u64)(uintptr_t)ram; }
	// The result points into regions, so do not keep it across a page allocation or free, which
	// may shift the entries.
	Region *find_region(u64 addr)
	{
		for (auto &r : regions)
			if (addr >= r.start && addr < r.end())
				return &r;
		return nullptr;
	}
	void merge();
	void changed() { key++; }
};

// Null outside the lifetime of a Firmware. The services use it unchecked, so the object must exist
// before the stub is called.
inline Firmware *fw;

// Cuts each 16-bit unit down to one byte, so only ASCII text comes through unchanged.
inline std::string narrow(const efi_char16_t *s)
{
	std::string r;
	for (; *s; s++)
		r += (char)*s;
	return r;
}

inline efi_status_t output_string(efi_simple_text_output_protocol_t *, const efi_char16_t *s)
{
	for (std::string t = narrow(s); char c : t) {
		fw->raw += c;
		if (c != '\r')
			fw->out += c;
	}
	return EFI_SUCCESS;
}

// Supports allocation at a fixed address only. The region that holds the range is replaced by up
// to three: taking 2 pages at page 3 of a 10-page region leaves 3 free, 2 allocated and 5 free.
inline efi_status_t allocate_pages(int type, int mem_type, unsigned long pages, u64 *addr)
{
	if (fw->exited)
		return EFI_UNSUPPORTED;
	if (fw->fail_allocate_pages || type != EFI_ALLOCATE_ADDRESS)
		return EFI_OUT_OF_RESOURCES;
	for (u64 a : fw->refused_addresses)
		if (a == *addr)
			return EFI_NOT_FOUND;
	u64 start = *addr, end = start + pages * kPage;
	for (size_t i = 0; i < fw->regions.size(); i++) {
		// A copy, because the erase below would invalidate a reference while its fields are still
		// needed.
		Region r = fw->regions[i];
		// The range must fit into one conventional region; a range across two adjacent ones is not
		// found.
		if (r.type != EFI_CONVENTIONAL_MEMORY || start < r.start || end > r.end())
			continue;
		std::vector<Region> parts;
		if (start > r.start)
			parts.push_back({r.type, r.start, (start - r.start) / kPage, r.attr});
		parts.push_back({(u32)mem_type, start, pages, r.attr});
		if (end < r.end())
			parts.push_back({r.type, end, (r.end() - end) / kPage, r.attr});
		// Putting the parts at the old index preserves the address order.
		fw->regions.erase(fw->regions.begin() + i);
		fw->regions.insert(fw->regions.begin() + i, parts.begin(), parts.end());
		fw->allocated_page_ranges++;
		fw->changed();
		return EFI_SUCCESS;
	}
	return EFI_NOT_FOUND;
}

// Takes back only a whole loader-data range with the same start and page count as its allocation.
// A caller that rounds the size differently when freeing therefore fails the test.
inline efi_status_t free_pages(u64 addr, unsigned long pages)
{
	for (auto &r : fw->regions)
		if (r.start == addr && r.pages == pages && r.type == EFI_LOADER_DATA) {
			r.type = EFI_CONVENTIONAL_MEMORY;
			fw->allocated_page_ranges--;
			fw->merge();
			fw->changed();
			return EFI_SUCCESS;
		}
	ADD_FAILURE() << "FreePages of a range that was not allocated as one: " << std::hex << addr << " +" << pages;
	return EFI_NOT_FOUND;
}

inline efi_status_t get_memory_map(unsigned long *size, efi_memory_desc_t *map, unsigned long *key,
				   unsigned long *desc_size, u32 *desc_ver)
{
	if (fw->fail_memory_map)
		return EFI_DEVICE_ERROR;
	// Sized by the reported stride, not by the size of the record.
	unsigned long need = fw->regions.size() * fw->desc_size;
	*desc_size = fw->desc_size;
	*desc_ver = EFI_MEMORY_DESCRIPTOR_VERSION;
	// The stride has already been stored, so a caller whose buffer is too small can still use it
	// to size the next one.
	if (*size < need) {
		*size = need;
		return EFI_BUFFER_TOO_SMALL;
	}
	// Hand the map out of order, as firmware may: the stub sorts it where it matters.
	u8 *p = (u8 *)map;
	for (size_t i = 0; i < fw->regions.size(); i++) {
		// Rotates the list by one: five regions come out as 1, 2, 3, 4, 0, which puts the lowest
		// address last.
		const Region &r = fw->regions[(i + 1) % fw->regions.size()];
		efi_memory_desc_t d{};
		d.type = r.type;
		d.phys_addr = r.start;
		d.num_pages = r.pages;
		d.attribute = r.attr;
		// Fills the bytes beyond the record with junk, so that code stepping by the record's own
		// size instead of the reported stride reads nonsense.
		memset(p, 0xee, fw->desc_size);
		memcpy(p, &d, sizeof(d));
		p += fw->desc_size;
	}
	*size = need;
	*key = fw->key;
	return EFI_SUCCESS;
}

// Buffers come from the host heap rather than from ram, so the region list stays as it is, but the
// key moves all the same. A zero size still gets one byte, and with it a pointer that can be
// freed.
inline efi_status_t allocate_pool(int, unsigned long size, void **buf)
{
	if (fw->exited)
		return EFI_UNSUPPORTED;
	*buf = malloc(size ? size : 1);
	fw->pools[*buf] = size;
	fw->changed();
	return EFI_SUCCESS;
}

// A buffer freed twice is no longer in pools, so the test fails here instead of corrupting the
// host heap.
inline efi_status_t free_pool(void *buf)
{
	auto it = fw->pools.find(buf);
	if (it == fw->pools.end()) {
		ADD_FAILURE() << "FreePool of an unknown buffer";
		return EFI_INVALID_PARAMETER;
	}
	fw->pools.erase(it);
	free(buf);
	fw->changed();
	return EFI_SUCCESS;
}

// Takes want by value, so a GUID macro can be passed directly although efi_guideq needs an
// address.
inline bool guid_is(const efi_guid_t *g, efi_guid_t want) { return efi_guideq(g, &want); }

inline efi_status_t handle_protocol(efi_handle_t h, const efi_guid_t *g, void **iface)
{
	if (h == fw->image_handle && guid_is(g, EFI_LOADED_IMAGE_PROTOCOL_GUID) && !fw->fail_loaded_image) {
		*iface = &fw->loaded;
		return EFI_SUCCESS;
	}
	if (h == &fw->device_handle_obj && guid_is(g, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID)) {
		*iface = &fw->fs;
		return EFI_SUCCESS;
	}
	for (auto *gop : fw->gops)
		if (h == &gop->handle) {
			if (guid_is(g, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID)) {
				*iface = &gop->proto;
				return EFI_SUCCESS;
			}
			// Only outputs marked conout answer to this GUID, so a test with several outputs can
			// choose which of them belong to the console.
			if (guid_is(g, EFI_CONSOLE_OUT_DEVICE_GUID) && gop->conout) {
				*iface = &fw->con;
				return EFI_SUCCESS;
			}
		}
	return EFI_UNSUPPORTED;
}

// Sizes are in bytes. A call with too small a buffer fails but stores the size needed, so the
// usual pattern is one call to ask and a second to fetch.
inline efi_status_t locate_handle(int search, const efi_guid_t *g, void *, unsigned long *size, efi_handle_t *buf)
{
	if (search != EFI_LOCATE_BY_PROTOCOL || !guid_is(g, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID) || fw->gops.empty())
		return EFI_NOT_FOUND;
	unsigned long need = fw->gops.size() * sizeof(efi_handle_t);
	if (*size < need) {
		*size = need;
		return EFI_BUFFER_TOO_SMALL;
	}
	for (size_t i = 0; i < fw->gops.size(); i++)
		buf[i] = &fw->gops[i]->handle;
	*size = need;
	return EFI_SUCCESS;
}

inline efi_status_t locate_protocol(const efi_guid_t *g, void *, void **iface)
{
	if (guid_is(g, EFI_RNG_PROTOCOL_GUID) && fw->have_rng) {
		*iface = &fw->rng;
		return EFI_SUCCESS;
	}
	return EFI_NOT_FOUND;
}

inline efi_status_t install_configuration_table(const efi_guid_t *g, void *t)
{
	if (fw->fail_install_table)
		return EFI_OUT_OF_RESOURCES;
	// A GUID that is already present has its pointer replaced, so the table count does not grow.
	for (auto &e : fw->tables)
		if (efi_guideq(&e.guid, g)) {
			e.table = t;
			return EFI_SUCCESS;
		}
	fw->add_table(*g, t);
	return EFI_SUCCESS;
}

// The forced answers come first: exit_invalid_times is used up, then exit_status applies, and only
// then are handle and key compared. With exit_invalid_times at 1, the first call fails whatever
// its key, and the second succeeds only with a freshly fetched one.
inline efi_status_t exit_boot_services(efi_handle_t h, unsigned long key)
{
	fw->exit_calls++;
	if (fw->exit_invalid_times > 0) {
		fw->exit_invalid_times--;
		// Something of the firmware's freed memory meanwhile: the map is new.
		fw->changed();
		return EFI_INVALID_PARAMETER;
	}
	if (fw->exit_status != EFI_SUCCESS)
		return fw->exit_status;
	if (h != fw->image_handle || key != fw->key)
		return EFI_INVALID_PARAMETER;
	// From here on allocate_pages and allocate_pool refuse to work; the other services do not look
	// at this flag.
	fw->exited = true;
	return EFI_SUCCESS;
}

inline efi_status_t set_virtual_address_map(unsigned long size, unsigned long desc_size, u32, efi_memory_desc_t *map)
{
	fw->svam_calls++;
	fw->svam_size = size;
	fw->svam_desc_size = desc_size;
	// Steps by the caller's stride and takes whole descriptors only.
	for (unsigned long o = 0; o + desc_size <= size; o += desc_size)
		fw->svam_map.push_back(*(efi_memory_desc_t *)((u8 *)map + o));
	return fw->svam_status;
}

// The vendor GUID is ignored, so variables are told apart by name alone.
inline efi_status_t get_variable(const efi_char16_t *name, const efi_guid_t *, u32 *attr, unsigned long *size,
				 void *data)
{
	if (fw->var_status != EFI_SUCCESS)
		return fw->var_status;
	std::u16string n;
	for (; *name; name++)
		n += (char16_t)*name;
	auto it = fw->vars.find(n);
	if (it == fw->vars.end())
		return EFI_NOT_FOUND;
	if (attr)
		*attr = it->second.first;
	*(u8 *)data = it->second.second;
	*size = 1;
	return EFI_SUCCESS;
}

inline efi_status_t get_rng(efi_rng_protocol_t *, const efi_guid_t *alg, unsigned long len, u8 *outp)
{
	// Checked before rng_status: with both set, a named algorithm is answered as unsupported and
	// the retry with a null one gets rng_status.
	if (alg && fw->raw_unsupported)
		return EFI_UNSUPPORTED;
	if (fw->rng_status != EFI_SUCCESS)
		return fw->rng_status;
	for (unsigned long i = 0; i < len; i++)
		outp[i] = fw->rng_next++;
	return EFI_SUCCESS;
}

// Files: the protocol record comes first, so the handle is the OpenFile.
struct OpenFile {
	efi_file_protocol_t proto;
	// Borrowed from the entry in Firmware::files, which must outlive the handle; null for a volume
	// root.
	const std::vector<u8> *data;
	size_t pos;
};

inline efi_status_t file_close(efi_file_protocol_t *self)
{
	fw->open_files--;
	delete (OpenFile *)self;
	return EFI_SUCCESS;
}

// Returns the least of what is left, what was asked for and the chunk limit. With 10 bytes,
// position 4, a request for 8 and a limit of 4, it reads 4. At the end of the file it succeeds
// with size 0.
inline efi_status_t file_read(efi_file_protocol_t *self, unsigned long *size, void *buf)
{
	OpenFile *f = (OpenFile *)self;
	unsigned long n = (unsigned long)(f->data->size() - f->pos);
	if (n > *size)
		n = *size;
	if (n > fw->max_read_chunk)
		n = fw->max_read_chunk;
	memcpy(buf, f->data->data() + f->pos, n);
	f->pos += n;
	*size = n;
	return EFI_SUCCESS;
}

inline efi_status_t file_get_info(efi_file_protocol_t *self, const efi_guid_t *type, unsigned long *size, void *buf)
{
	if (!guid_is(type, EFI_FILE_INFO_ID))
		return EFI_UNSUPPORTED;
	// Two bytes beyond the record leave room for an empty file name's terminator, which the memset
	// writes.
	if (*size < sizeof(efi_file_info_t) + 2) {
		*size = sizeof(efi_file_info_t) + 2;
		return EFI_BUFFER_TOO_SMALL;
	}
	efi_file_info_t *info = (efi_file_info_t *)buf;
	memset(info, 0, *size);
	info->size = *size;
	info->file_size = ((OpenFile *)self)->data ? ((OpenFile *)self)->data->size() : 0;
	return EFI_SUCCESS;
}

// The handle it is called on is ignored, so the name must equal a key of files exactly, separators
// included.
inline efi_status_t file_open(efi_file_protocol_t *, efi_file_protocol_t **outp, const efi_char16_t *name, u64 mode,
			      u64)
{
	std::u16string n;
	for (; *name; name++)
		n += (char16_t)*name;
	auto it = fw->files.find(n);
	if (it == fw->files.end() || mode != EFI_FILE_MODE_READ)
		return EFI_NOT_FOUND;
	OpenFile *f = new OpenFile{};
	f->proto.open = file_open;
	f->proto.close = file_close;
	f->proto.read = file_read;
	f->proto.get_info = file_get_info;
	f->data = &it->second;
	fw->open_files++;
	*outp = &f->proto;
	return EFI_SUCCESS;
}

inline efi_status_t open_volume(efi_simple_file_system_protocol_t *, efi_file_protocol_t **root)
{
	OpenFile *f = new OpenFile{};
	f->proto.open = file_open;
	f->proto.close = file_close;
	f->proto.read = file_read;
	f->proto.get_info = file_get_info;
	f->data = nullptr;
	fw->open_files++;
	*root = &f->proto;
	return EFI_SUCCESS;
}

// Joins adjacent free regions, since allocate_pages never looks across a boundary. The index stays
// put after a join so that a whole run folds together: 3, 2 and 5 pages become 5 and 5, then 10.
inline void Firmware::merge()
{
	for (size_t i = 0; i + 1 < regions.size();) {
		Region &a = regions[i], &b = regions[i + 1];
		if (a.type == EFI_CONVENTIONAL_MEMORY && b.type == EFI_CONVENTIONAL_MEMORY && a.end() == b.start &&
		    a.attr == b.attr) {
			a.pages += b.pages;
			regions.erase(regions.begin() + i + 1);
		} else {
			i++;
		}
	}
}

constexpr u64 kImageOffset = 40UL << 20; // where the firmware "loaded" the running image
// The image takes up 0x48000 / 4096 = 72 pages, but only its first 0x30000 bytes get the pattern;
// the other 0x18000 stay zero.
constexpr unsigned long kImageFile = 0x30000, kImageMem = 0x48000;

inline Firmware::Firmware()
{
	fw = this;
	ram = (u8 *)aligned_alloc(2UL << 20, kRamSize);
	memset(ram, 0, kRamSize);
	u64 b = ram_base();
	const u64 wb = EFI_MEMORY_WB | EFI_MEMORY_WT | EFI_MEMORY_UC;
	// The regions cover the block completely: 16 + 16 + 10208 + 72 + 6072 pages make 16384, which
	// is 64 MiB.
	regions = {
		{EFI_RUNTIME_SERVICES_CODE, b, 16, wb | EFI_MEMORY_RUNTIME},
		{EFI_RUNTIME_SERVICES_DATA, b + 16 * kPage, 16, wb | EFI_MEMORY_RUNTIME},
		{EFI_CONVENTIONAL_MEMORY, b + 32 * kPage, (kImageOffset - 32 * kPage) / kPage, wb},
		{EFI_LOADER_CODE, b + kImageOffset, kImageMem / kPage, wb},
		{EFI_CONVENTIONAL_MEMORY, b + kImageOffset + kImageMem, (kRamSize - kImageOffset - kImageMem) / kPage, wb},
	};
	// The running image: a recognisable pattern to follow through the copy.
	for (unsigned long i = 0; i < kImageFile; i++)
		ram[kImageOffset + i] = (u8)(i * 7 + 3);
	host_stub_image_file_size = kImageFile;
	host_stub_image_mem_size = kImageMem;

	con.output_string = output_string;
	bs.hdr.signature = 0x56524553544f4f42UL;
	bs.allocate_pages = allocate_pages;
	bs.free_pages = free_pages;
	bs.get_memory_map = get_memory_map;
	bs.allocate_pool = allocate_pool;
	bs.free_pool = free_pool;
	bs.handle_protocol = handle_protocol;
	bs.locate_handle = locate_handle;
	bs.install_configuration_table = install_configuration_table;
	bs.exit_boot_services = exit_boot_services;
	bs.locate_protocol = locate_protocol;
	rt.set_virtual_address_map = set_virtual_address_map;
	rt.get_variable = get_variable;
	st.hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
	st.con_out = &con;
	st.boottime = &bs;
	st.runtime = &rt;
	sync_tables();
	fs.open_volume = open_volume;
	rng.get_rng = get_rng;
	loaded.device_handle = &device_handle_obj;
	loaded.system_table = &st;

	// These are globals that outlive a Firmware. Resetting them keeps one test's options from
	// reaching the next.
	stub_opt_nokaslr = stub_opt_quiet = stub_opt_novamap = 0;
	stub_runtime_va_base = STUB_RUNTIME_VA_DEFAULT;
	memset(&screen_info, 0, sizeof(screen_info));
}

inline Firmware::~Firmware()
{
	// Releases whatever was not returned without reporting it; a test that cares about leaks has
	// to look at pools beforehand.
	for (auto &p : pools)
		free(p.first);
	free(ram);
	fw = nullptr;
}

// The size is in bytes and includes the terminator if there is one: "quiet" gives 12 with it and
// 10 without, which shows whether a reader respects the size.
inline void Firmware::set_cmdline(const std::u16string &s, bool with_nul)
{
	options.assign(s.begin(), s.end());
	if (with_nul)
		options.push_back(0);
	loaded.load_options = options.data();
	loaded.load_options_size = (u32)(options.size() * sizeof(efi_char16_t));
}

// ---- Runtime services ----
// The firmware after boot, for the runtime wrappers and the layers over them: a variable
// store in enumeration order, a clock, capsule answers and a record of resets. Switches
// play the firmware bugs the kernel must survive.
struct RtVar {
	std::u16string name;
	efi_guid_t guid;
	u32 attr;
	std::vector<u8> data;
};

struct Runtime {
	efi_runtime_services_t rt{};
	// The order here is the enumeration order: new variables go to the end, and rewritten ones
	// keep their place.
	std::vector<RtVar> vars;
	efi_time_t now{};
	// Counts each service call, failed ones included, so a test can tell whether a wrapper reached
	// the firmware at all.
	int calls = 0;
	// get_next_variable returns the first variable again after the last (a looping store).
	bool repeat_first = false;
	// set_variable's answer, and whether a write of data deletes the variable instead.
	efi_status_t set_status = EFI_SUCCESS;
	bool delete_on_write = false;
	efi_status_t caps_status = EFI_SUCCESS;
	u64 capsule_max = ~0ULL;
	int capsule_reset = EFI_RESET_COLD;
	efi_status_t update_status = EFI_SUCCESS;
	// The list addresses as passed in; the lists themselves are not followed.
	std::vector<unsigned long> update_sg;
	std::vector<int> resets;

	Runtime();
	~Runtime();
	void add(const std::u16string &name, const efi_guid_t &guid, u32 attr, std::vector<u8> data)
	{
		vars.push_back({name, guid, attr, std::move(data)});
	}
	// Needs both name and GUID to match. The pointer is good only until a variable is added or
	// erased.
	RtVar *find(const efi_char16_t *name, const efi_guid_t *guid)
	{
		std::u16string n;
		for (; *name; name++)
			n += (char16_t)*name;
		for (auto &v : vars)
			if (v.name == n && !memcmp(&v.guid, guid, sizeof(*guid)))
				return &v;
		return nullptr;
	}
};

inline Runtime *rtfw;

inline efi_status_t rt_get_time(efi_time_t *tm, efi_time_cap_t *tc)
{
	rtfw->calls++;
	*tm = rtfw->now;
	if (tc)
		*tc = {1, 50000000, 0};
	return EFI_SUCCESS;
}

inline efi_status_t rt_get_variable(const efi_char16_t *name, const efi_guid_t *guid, u32 *attr, unsigned long *size,
				    void *data)
{
	rtfw->calls++;
	RtVar *v = rtfw->find(name, guid);
	if (!v)
		return EFI_NOT_FOUND;
	if (attr)
		*attr = v->attr;
	// The attributes are already stored by now, so a caller probing with size 0 learns them along
	// with the size needed.
	if (*size < v->data.size()) {
		*size = v->data.size();
		return EFI_BUFFER_TOO_SMALL;
	}
	*size = v->data.size();
	memcpy(data, v->data.data(), v->data.size());
	return EFI_SUCCESS;
}

// name and guid are the cursor as well as the result. An empty name starts the walk; otherwise the
// variable after the named one is returned, and a cursor whose variable has been deleted is an
// invalid parameter.
inline efi_status_t rt_get_next_variable(unsigned long *name_size, efi_char16_t *name, efi_guid_t *guid)
{
	rtfw->calls++;
	auto &vars = rtfw->vars;
	size_t next = 0;
	if (name[0]) {
		RtVar *cur = rtfw->find(name, guid);
		if (!cur)
			return EFI_INVALID_PARAMETER;
		next = (size_t)(cur - vars.data()) + 1;
		if (next == vars.size() && rtfw->repeat_first)
			next = 0;
	}
	if (next >= vars.size())
		return EFI_NOT_FOUND;
	const RtVar &v = vars[next];
	// In bytes with the terminator: a name of 4 characters needs 10. If the buffer is too small,
	// name and guid stay untouched, so the caller can retry from the same cursor.
	unsigned long need = (v.name.size() + 1) * sizeof(efi_char16_t);
	if (*name_size < need) {
		*name_size = need;
		return EFI_BUFFER_TOO_SMALL;
	}
	for (size_t i = 0; i < v.name.size(); i++)
		name[i] = v.name[i];
	name[v.name.size()] = 0;
	*name_size = need;
	*guid = v.guid;
	return EFI_SUCCESS;
}

inline efi_status_t rt_set_variable(const efi_char16_t *name, const efi_guid_t *guid, u32 attr, unsigned long size,
				    const void *data)
{
	rtfw->calls++;
	if (rtfw->set_status != EFI_SUCCESS)
		return rtfw->set_status;
	RtVar *v = rtfw->find(name, guid);
	// A write of size 0 is how UEFI deletes a variable. If there is none to delete, the answer is
	// not-found, also when delete_on_write caused the deletion.
	if (!size || rtfw->delete_on_write) {
		if (!v)
			return EFI_NOT_FOUND;
		rtfw->vars.erase(rtfw->vars.begin() + (v - rtfw->vars.data()));
		return EFI_SUCCESS;
	}
	std::vector<u8> bytes((const u8 *)data, (const u8 *)data + size);
	if (v) {
		v->attr = attr;
		v->data = bytes;
	} else {
		std::u16string n;
		for (; *name; name++)
			n += (char16_t)*name;
		rtfw->add(n, *guid, attr, bytes);
	}
	return EFI_SUCCESS;
}

inline efi_status_t rt_query_variable_info(u32, u64 *storage, u64 *remaining, u64 *max_size)
{
	rtfw->calls++;
	*storage = 0x10000;
	*remaining = 0x8000;
	*max_size = 0x1000;
	return EFI_SUCCESS;
}

inline efi_status_t rt_query_capsule_caps(efi_capsule_header_t **, unsigned long count, u64 *max_size, int *reset)
{
	rtfw->calls++;
	if (count != 1)
		return EFI_INVALID_PARAMETER;
	*max_size = rtfw->capsule_max;
	*reset = rtfw->capsule_reset;
	// The limits are filled in even when this status is an error.
	return rtfw->caps_status;
}

inline efi_status_t rt_update_capsule(efi_capsule_header_t **, unsigned long count, unsigned long sg_list)
{
	rtfw->calls++;
	if (count != 1)
		return EFI_INVALID_PARAMETER;
	// Recorded before the status is returned, so refused updates are listed too.
	rtfw->update_sg.push_back(sg_list);
	return rtfw->update_status;
}

inline efi_status_t rt_get_next_high_mono_count(u32 *count)
{
	rtfw->calls++;
	*count = 7;
	return EFI_SUCCESS;
}

// Unlike a real reset this one returns, so the caller's code after it runs on in the test.
inline void rt_reset_system(int type, efi_status_t, unsigned long, efi_char16_t *)
{
	rtfw->calls++;
	rtfw->resets.push_back(type);
}

inline Runtime::Runtime()
{
	rtfw = this;
	rt.get_time = rt_get_time;
	rt.get_variable = rt_get_variable;
	rt.get_next_variable = rt_get_next_variable;
	rt.set_variable = rt_set_variable;
	rt.query_variable_info = rt_query_variable_info;
	rt.query_capsule_caps = rt_query_capsule_caps;
	rt.update_capsule = rt_update_capsule;
	rt.get_next_high_mono_count = rt_get_next_high_mono_count;
	rt.reset_system = rt_reset_system;
	// Noon on 29 February of a leap year, a date that any conversion with a fixed 28-day February
	// gets wrong.
	now = {2020, 2, 29, 12, 0, 0, 0, 0, 0, 0, 0};
}

inline Runtime::~Runtime() { rtfw = nullptr; }

} // namespace fakefw
