/* UEFI as the kernel sees it: status codes, GUIDs, the system table and the boot and
 * runtime service tables, the protocols the boot stub uses, the memory map descriptor,
 * and the two configuration tables this kernel installs for itself (memory reservations
 * and the random seed). Layouts are the firmware's; every record is asserted. */
#ifndef OMBRI_EFI_H
#define OMBRI_EFI_H

#include <ombri/types.h>

typedef unsigned long efi_status_t;
typedef u16 efi_char16_t;
typedef void *efi_handle_t;
typedef u8 efi_bool_t;

#define EFI_ERROR_BIT (1UL << 63)
#define EFI_SUCCESS 0UL
#define EFI_LOAD_ERROR (EFI_ERROR_BIT | 1)
#define EFI_INVALID_PARAMETER (EFI_ERROR_BIT | 2)
#define EFI_UNSUPPORTED (EFI_ERROR_BIT | 3)
#define EFI_BAD_BUFFER_SIZE (EFI_ERROR_BIT | 4)
#define EFI_BUFFER_TOO_SMALL (EFI_ERROR_BIT | 5)
#define EFI_NOT_READY (EFI_ERROR_BIT | 6)
#define EFI_DEVICE_ERROR (EFI_ERROR_BIT | 7)
#define EFI_WRITE_PROTECTED (EFI_ERROR_BIT | 8)
#define EFI_OUT_OF_RESOURCES (EFI_ERROR_BIT | 9)
#define EFI_NOT_FOUND (EFI_ERROR_BIT | 14)
#define EFI_ACCESS_DENIED (EFI_ERROR_BIT | 15)
#define EFI_ABORTED (EFI_ERROR_BIT | 21)
#define EFI_SECURITY_VIOLATION (EFI_ERROR_BIT | 26)

#define EFI_PAGE_SHIFT 12
#define EFI_PAGE_SIZE (1UL << EFI_PAGE_SHIFT)

typedef struct {
	u32 data1;
	u16 data2;
	u16 data3;
	u8 data4[8];
} efi_guid_t;
static_assert(sizeof(efi_guid_t) == 16, "a GUID is 16 bytes");

#define EFI_GUID(a, b, c, d0, d1, d2, d3, d4, d5, d6, d7) \
	{ (a), (b), (c), { (d0), (d1), (d2), (d3), (d4), (d5), (d6), (d7) } }

#define EFI_LOADED_IMAGE_PROTOCOL_GUID \
	EFI_GUID(0x5b1b31a1, 0x9562, 0x11d2, 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)
#define EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID \
	EFI_GUID(0x9042a9de, 0x23dc, 0x4a38, 0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a)
#define EFI_CONSOLE_OUT_DEVICE_GUID \
	EFI_GUID(0xd3b36f2c, 0xd551, 0x11d4, 0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d)
#define EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID \
	EFI_GUID(0x964e5b22, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)
#define EFI_FILE_INFO_ID \
	EFI_GUID(0x09576e92, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)
#define EFI_RNG_PROTOCOL_GUID \
	EFI_GUID(0x3152bca5, 0xeade, 0x433d, 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44)
#define EFI_RNG_ALGORITHM_RAW \
	EFI_GUID(0xe43176d7, 0xb6e8, 0x4827, 0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61)
#define EFI_GLOBAL_VARIABLE_GUID \
	EFI_GUID(0x8be4df61, 0x93ca, 0x11d2, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c)
#define EFI_SHIM_LOCK_GUID \
	EFI_GUID(0x605dab50, 0xe046, 0x4300, 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23)
#define EFI_DEVICE_TREE_GUID \
	EFI_GUID(0xb1b621d5, 0xf19c, 0x41a5, 0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0)
#define OMBRI_EFI_MEMRESERVE_TABLE_GUID \
	EFI_GUID(0x888eb0c6, 0x8ede, 0x4ff5, 0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2)
#define OMBRI_EFI_RANDOM_SEED_TABLE_GUID \
	EFI_GUID(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b)
#define ACPI_20_TABLE_GUID EFI_GUID(0x8868e871, 0xe4f1, 0x11d3, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81)
#define ACPI_TABLE_GUID EFI_GUID(0xeb9d2d30, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d)
#define HCDP_TABLE_GUID EFI_GUID(0xf951938d, 0x620b, 0x42ef, 0x82, 0x79, 0xa8, 0x4b, 0x79, 0x61, 0x78, 0x98)
#define MPS_TABLE_GUID EFI_GUID(0xeb9d2d2f, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d)
#define SMBIOS_TABLE_GUID EFI_GUID(0xeb9d2d31, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d)
#define SMBIOS3_TABLE_GUID EFI_GUID(0xf2fd1544, 0x9794, 0x4a2c, 0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94)
#define UGA_IO_PROTOCOL_GUID EFI_GUID(0x61a4d49e, 0x6f68, 0x4f1b, 0xb9, 0x22, 0xa8, 0x6e, 0xed, 0x0b, 0x07, 0xa2)
#define EFI_SYSTEM_RESOURCE_TABLE_GUID \
	EFI_GUID(0xb122a263, 0x3661, 0x4f68, 0x99, 0x29, 0x78, 0xf8, 0xb0, 0xd6, 0x21, 0x80)
#define EFI_PROPERTIES_TABLE_GUID EFI_GUID(0x880aaca3, 0x4adc, 0x4a04, 0x90, 0x79, 0xb7, 0x47, 0x34, 0x08, 0x25, 0xe5)
#define EFI_MEMORY_ATTRIBUTES_TABLE_GUID \
	EFI_GUID(0xdcfa911d, 0x26eb, 0x469f, 0xa2, 0x20, 0x38, 0xb7, 0xdc, 0x46, 0x12, 0x20)
#define EFI_TCG2_EVENT_LOG_GUID EFI_GUID(0xb7799cb0, 0xeca2, 0x4943, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa)
#define EFI_TCG2_FINAL_EVENTS_TABLE_GUID \
	EFI_GUID(0x1e2ed096, 0x30e2, 0x4254, 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25)
#define OMBRI_EFI_ARM_SCREEN_INFO_TABLE_GUID \
	EFI_GUID(0xe03fc20a, 0x85dc, 0x406e, 0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95)

/* Memory types and attributes of the memory map. */
enum {
	EFI_RESERVED_TYPE,
	EFI_LOADER_CODE,
	EFI_LOADER_DATA,
	EFI_BOOT_SERVICES_CODE,
	EFI_BOOT_SERVICES_DATA,
	EFI_RUNTIME_SERVICES_CODE,
	EFI_RUNTIME_SERVICES_DATA,
	EFI_CONVENTIONAL_MEMORY,
	EFI_UNUSABLE_MEMORY,
	EFI_ACPI_RECLAIM_MEMORY,
	EFI_ACPI_MEMORY_NVS,
	EFI_MEMORY_MAPPED_IO,
	EFI_MEMORY_MAPPED_IO_PORT_SPACE,
	EFI_PAL_CODE,
	EFI_PERSISTENT_MEMORY,
};

#define EFI_MEMORY_UC 0x1UL
#define EFI_MEMORY_WC 0x2UL
#define EFI_MEMORY_WT 0x4UL
#define EFI_MEMORY_WB 0x8UL
#define EFI_MEMORY_UCE 0x10UL
#define EFI_MEMORY_WP 0x1000UL
#define EFI_MEMORY_RP 0x2000UL
#define EFI_MEMORY_XP 0x4000UL
#define EFI_MEMORY_NV 0x8000UL
#define EFI_MEMORY_MORE_RELIABLE 0x10000UL
#define EFI_MEMORY_RO 0x20000UL
#define EFI_MEMORY_RUNTIME (1UL << 63)
/* The cacheability bits: regions that differ here never share a virtual block. */
#define EFI_MEMORY_CACHE_MASK 0xfUL

/* How AllocatePages chooses the address. */
enum { EFI_ALLOCATE_ANY_PAGES, EFI_ALLOCATE_MAX_ADDRESS, EFI_ALLOCATE_ADDRESS };

/* How LocateHandle chooses handles. */
enum { EFI_LOCATE_ALL_HANDLES, EFI_LOCATE_BY_REGISTER_NOTIFY, EFI_LOCATE_BY_PROTOCOL };

#define EFI_FILE_MODE_READ 0x1UL

#define EFI_VARIABLE_NON_VOLATILE 0x1U
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x2U
#define EFI_VARIABLE_RUNTIME_ACCESS 0x4U

typedef struct {
	u32 type;
	u32 pad;
	u64 phys_addr;
	u64 virt_addr;
	u64 num_pages;
	u64 attribute;
} efi_memory_desc_t;
static_assert(sizeof(efi_memory_desc_t) == 40, "memory descriptors are 40 bytes");
static_assert(__builtin_offsetof(efi_memory_desc_t, virt_addr) == 16, "descriptor layout");

#define EFI_MEMORY_DESCRIPTOR_VERSION 1

typedef struct {
	u64 signature;
	u32 revision;
	u32 headersize;
	u32 crc32;
	u32 reserved;
} efi_table_hdr_t;
static_assert(sizeof(efi_table_hdr_t) == 24, "table headers are 24 bytes");

#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249UL /* "IBI SYST" */

typedef struct {
	efi_guid_t guid;
	void *table;
} efi_config_table_t;
static_assert(sizeof(efi_config_table_t) == 24, "configuration table entries are 24 bytes");

typedef struct efi_simple_text_output_protocol efi_simple_text_output_protocol_t;
struct efi_simple_text_output_protocol {
	void *reset;
	efi_status_t (*output_string)(efi_simple_text_output_protocol_t *self, const efi_char16_t *str);
	void *test_string;
};

typedef struct {
	efi_table_hdr_t hdr;
	void *raise_tpl;
	void *restore_tpl;
	efi_status_t (*allocate_pages)(int type, int mem_type, unsigned long pages, u64 *addr);
	efi_status_t (*free_pages)(u64 addr, unsigned long pages);
	efi_status_t (*get_memory_map)(unsigned long *size, efi_memory_desc_t *map, unsigned long *key,
				       unsigned long *desc_size, u32 *desc_ver);
	efi_status_t (*allocate_pool)(int mem_type, unsigned long size, void **buffer);
	efi_status_t (*free_pool)(void *buffer);
	void *create_event;
	void *set_timer;
	void *wait_for_event;
	void *signal_event;
	void *close_event;
	void *check_event;
	void *install_protocol_interface;
	void *reinstall_protocol_interface;
	void *uninstall_protocol_interface;
	efi_status_t (*handle_protocol)(efi_handle_t handle, const efi_guid_t *guid, void **iface);
	void *reserved;
	void *register_protocol_notify;
	efi_status_t (*locate_handle)(int search, const efi_guid_t *guid, void *key, unsigned long *size,
				      efi_handle_t *buffer);
	void *locate_device_path;
	efi_status_t (*install_configuration_table)(const efi_guid_t *guid, void *table);
	void *load_image;
	void *start_image;
	void *exit;
	void *unload_image;
	efi_status_t (*exit_boot_services)(efi_handle_t handle, unsigned long map_key);
	void *get_next_monotonic_count;
	void *stall;
	void *set_watchdog_timer;
	void *connect_controller;
	void *disconnect_controller;
	void *open_protocol;
	void *close_protocol;
	void *open_protocol_information;
	void *protocols_per_handle;
	void *locate_handle_buffer;
	efi_status_t (*locate_protocol)(const efi_guid_t *guid, void *registration, void **iface);
	void *install_multiple_protocol_interfaces;
	void *uninstall_multiple_protocol_interfaces;
	void *calculate_crc32;
	void *copy_mem;
	void *set_mem;
	void *create_event_ex;
} efi_boot_services_t;
static_assert(__builtin_offsetof(efi_boot_services_t, allocate_pages) == 40, "boot services layout");
static_assert(__builtin_offsetof(efi_boot_services_t, handle_protocol) == 152, "boot services layout");
static_assert(__builtin_offsetof(efi_boot_services_t, locate_handle) == 176, "boot services layout");
static_assert(__builtin_offsetof(efi_boot_services_t, install_configuration_table) == 192, "boot services layout");
static_assert(__builtin_offsetof(efi_boot_services_t, exit_boot_services) == 232, "boot services layout");
static_assert(__builtin_offsetof(efi_boot_services_t, locate_protocol) == 320, "boot services layout");
static_assert(sizeof(efi_boot_services_t) == 376, "boot services layout");

typedef struct {
	u16 year;
	u8 month, day, hour, minute, second, pad1;
	u32 nanosecond;
	s16 timezone;
	u8 daylight, pad2;
} efi_time_t;
static_assert(sizeof(efi_time_t) == 16, "time records are 16 bytes");

typedef struct {
	u32 resolution;
	u32 accuracy;
	u8 sets_to_zero;
} efi_time_cap_t;
static_assert(sizeof(efi_time_cap_t) == 12, "time capability records are 12 bytes");

/* A capsule handed to the firmware for processing at the next reset. */
typedef struct {
	efi_guid_t guid;
	u32 headersize;
	u32 flags;
	u32 imagesize;
} __packed efi_capsule_header_t;
static_assert(sizeof(efi_capsule_header_t) == 28, "capsule headers are 28 bytes");

#define EFI_CAPSULE_PERSIST_ACROSS_RESET 0x00010000U
#define EFI_CAPSULE_POPULATE_SYSTEM_TABLE 0x00020000U
#define EFI_CAPSULE_INITIATE_RESET 0x00040000U

/* One entry of a capsule's scatter list: a data block, or with length 0 the physical
 * address of the next list page (0 ends the list). */
typedef struct {
	u64 length;
	u64 data;
} efi_capsule_block_desc_t;
static_assert(sizeof(efi_capsule_block_desc_t) == 16, "capsule block descriptors are 16 bytes");

/* Reset types of ResetSystem. */
enum { EFI_RESET_COLD, EFI_RESET_WARM, EFI_RESET_SHUTDOWN, EFI_RESET_PLATFORM_SPECIFIC };

/* The runtime services as the firmware declares them. */
typedef efi_status_t efi_get_time_t(efi_time_t *tm, efi_time_cap_t *tc);
typedef efi_status_t efi_set_time_t(efi_time_t *tm);
typedef efi_status_t efi_get_wakeup_time_t(efi_bool_t *enabled, efi_bool_t *pending, efi_time_t *tm);
typedef efi_status_t efi_set_wakeup_time_t(efi_bool_t enabled, efi_time_t *tm);
typedef efi_status_t efi_get_variable_t(const efi_char16_t *name, const efi_guid_t *vendor, u32 *attr,
					unsigned long *data_size, void *data);
typedef efi_status_t efi_get_next_variable_t(unsigned long *name_size, efi_char16_t *name, efi_guid_t *vendor);
typedef efi_status_t efi_set_variable_t(const efi_char16_t *name, const efi_guid_t *vendor, u32 attr,
					unsigned long data_size, const void *data);
typedef efi_status_t efi_get_next_high_mono_count_t(u32 *count);
typedef void efi_reset_system_t(int reset_type, efi_status_t status, unsigned long data_size, efi_char16_t *data);
typedef efi_status_t efi_set_virtual_address_map_t(unsigned long map_size, unsigned long desc_size, u32 desc_ver,
						   efi_memory_desc_t *map);
typedef efi_status_t efi_query_variable_info_t(u32 attr, u64 *storage_space, u64 *remaining_space,
					       u64 *max_variable_size);
typedef efi_status_t efi_update_capsule_t(efi_capsule_header_t **capsules, unsigned long count,
					  unsigned long sg_list);
typedef efi_status_t efi_query_capsule_caps_t(efi_capsule_header_t **capsules, unsigned long count, u64 *max_size,
					      int *reset_type);
typedef efi_status_t efi_query_variable_store_t(u32 attributes, unsigned long size, bool nonblocking);

typedef struct {
	efi_table_hdr_t hdr;
	efi_get_time_t *get_time;
	efi_set_time_t *set_time;
	efi_get_wakeup_time_t *get_wakeup_time;
	efi_set_wakeup_time_t *set_wakeup_time;
	efi_set_virtual_address_map_t *set_virtual_address_map;
	void *convert_pointer;
	efi_get_variable_t *get_variable;
	efi_get_next_variable_t *get_next_variable;
	efi_set_variable_t *set_variable;
	efi_get_next_high_mono_count_t *get_next_high_mono_count;
	efi_reset_system_t *reset_system;
	efi_update_capsule_t *update_capsule;
	efi_query_capsule_caps_t *query_capsule_caps;
	efi_query_variable_info_t *query_variable_info;
} efi_runtime_services_t;
static_assert(__builtin_offsetof(efi_runtime_services_t, set_virtual_address_map) == 56, "runtime services layout");
static_assert(__builtin_offsetof(efi_runtime_services_t, get_variable) == 72, "runtime services layout");
static_assert(sizeof(efi_runtime_services_t) == 136, "runtime services layout");

typedef struct {
	efi_table_hdr_t hdr;
	efi_char16_t *fw_vendor;
	u32 fw_revision;
	efi_handle_t con_in_handle;
	void *con_in;
	efi_handle_t con_out_handle;
	efi_simple_text_output_protocol_t *con_out;
	efi_handle_t stderr_handle;
	void *stderr_;
	efi_runtime_services_t *runtime;
	efi_boot_services_t *boottime;
	unsigned long nr_tables;
	efi_config_table_t *tables;
} efi_system_table_t;
static_assert(__builtin_offsetof(efi_system_table_t, con_out) == 64, "system table layout");
static_assert(__builtin_offsetof(efi_system_table_t, boottime) == 96, "system table layout");
static_assert(sizeof(efi_system_table_t) == 120, "system table layout");

typedef struct {
	u32 revision;
	efi_handle_t parent_handle;
	efi_system_table_t *system_table;
	efi_handle_t device_handle;
	void *file_path;
	void *reserved;
	u32 load_options_size;
	void *load_options;
	void *image_base;
	u64 image_size;
	u32 image_code_type;
	u32 image_data_type;
	void *unload;
} efi_loaded_image_t;
static_assert(__builtin_offsetof(efi_loaded_image_t, load_options_size) == 48, "loaded image layout");
static_assert(__builtin_offsetof(efi_loaded_image_t, load_options) == 56, "loaded image layout");
static_assert(sizeof(efi_loaded_image_t) == 96, "loaded image layout");

/* Files of a simple file system. */
typedef struct efi_file_protocol efi_file_protocol_t;
struct efi_file_protocol {
	u64 revision;
	efi_status_t (*open)(efi_file_protocol_t *self, efi_file_protocol_t **out, const efi_char16_t *name,
			     u64 mode, u64 attrs);
	efi_status_t (*close)(efi_file_protocol_t *self);
	void *delete_;
	efi_status_t (*read)(efi_file_protocol_t *self, unsigned long *size, void *buffer);
	void *write;
	void *get_position;
	void *set_position;
	efi_status_t (*get_info)(efi_file_protocol_t *self, const efi_guid_t *type, unsigned long *size,
				 void *buffer);
	void *set_info;
	void *flush;
};
static_assert(__builtin_offsetof(efi_file_protocol_t, read) == 32, "file protocol layout");
static_assert(__builtin_offsetof(efi_file_protocol_t, get_info) == 64, "file protocol layout");

typedef struct efi_simple_file_system_protocol efi_simple_file_system_protocol_t;
struct efi_simple_file_system_protocol {
	u64 revision;
	efi_status_t (*open_volume)(efi_simple_file_system_protocol_t *self, efi_file_protocol_t **root);
};

typedef struct {
	u64 size;
	u64 file_size;
	u64 phys_size;
	efi_time_t create_time;
	efi_time_t last_access_time;
	efi_time_t modification_time;
	u64 attribute;
	efi_char16_t filename[];
} efi_file_info_t;
static_assert(__builtin_offsetof(efi_file_info_t, file_size) == 8, "file information layout");
static_assert(__builtin_offsetof(efi_file_info_t, filename) == 80, "file information layout");

/* The random-number protocol. */
typedef struct efi_rng_protocol efi_rng_protocol_t;
struct efi_rng_protocol {
	efi_status_t (*get_info)(efi_rng_protocol_t *self, unsigned long *list_size, efi_guid_t *list);
	efi_status_t (*get_rng)(efi_rng_protocol_t *self, const efi_guid_t *alg, unsigned long len, u8 *out);
};

/* The graphics output protocol. */
enum {
	PIXEL_RGB_RESERVED_8BIT_PER_COLOR,
	PIXEL_BGR_RESERVED_8BIT_PER_COLOR,
	PIXEL_BIT_MASK,
	PIXEL_BLT_ONLY,
};

typedef struct {
	u32 red_mask;
	u32 green_mask;
	u32 blue_mask;
	u32 reserved_mask;
} efi_pixel_bitmask_t;

typedef struct {
	u32 version;
	u32 horizontal_resolution;
	u32 vertical_resolution;
	u32 pixel_format;
	efi_pixel_bitmask_t pixel_information;
	u32 pixels_per_scan_line;
} efi_graphics_output_mode_info_t;
static_assert(sizeof(efi_graphics_output_mode_info_t) == 36, "graphics mode information layout");

typedef struct {
	u32 max_mode;
	u32 mode;
	efi_graphics_output_mode_info_t *info;
	unsigned long size_of_info;
	u64 frame_buffer_base;
	unsigned long frame_buffer_size;
} efi_graphics_output_mode_t;
static_assert(sizeof(efi_graphics_output_mode_t) == 40, "graphics mode layout");

typedef struct {
	void *query_mode;
	void *set_mode;
	void *blt;
	efi_graphics_output_mode_t *mode;
} efi_graphics_output_protocol_t;

/* Reservations the running kernel makes persistent across kexec-like hand-overs: a chain
 * of tables, each claimed entry by entry with an atomic increment of count. */
struct ombri_efi_memreserve_entry {
	phys_addr_t base;
	phys_addr_t size;
};

struct ombri_efi_memreserve {
	int size;
	int count; /* atomic: claimed while below size */
	phys_addr_t next;
	struct ombri_efi_memreserve_entry entry[];
};
static_assert(sizeof(struct ombri_efi_memreserve) == 16, "the memory-reservation header is 16 bytes");
static_assert(__builtin_offsetof(struct ombri_efi_memreserve, next) == 8, "memory-reservation layout");

/* Entries of a table page of 4 KiB. */
#define OMBRI_EFI_MEMRESERVE_COUNT(bytes) \
	(((bytes) - sizeof(struct ombri_efi_memreserve)) / sizeof(struct ombri_efi_memreserve_entry))
static_assert(OMBRI_EFI_MEMRESERVE_COUNT(4096) == 255, "a table page holds 255 reservations");

#define EFI_RANDOM_SEED_SIZE 32U

struct ombri_efi_random_seed {
	u32 size;
	u8 bits[];
};
static_assert(sizeof(struct ombri_efi_random_seed) == 4, "the random-seed header is 4 bytes");

#define EFI_INVALID_TABLE_ADDR (~0UL)

/* Bits of efi.flags. */
#define EFI_BOOT 0
#define EFI_CONFIG_TABLES 2
#define EFI_RUNTIME_SERVICES 3
#define EFI_MEMMAP 4
#define EFI_64BIT 5
#define EFI_PARAVIRT 6
#define EFI_DBG 8
#define EFI_NX_PE_DATA 9
#define EFI_MEM_ATTR 10

struct efi_memory_map {
	phys_addr_t phys_map;
	void *map;
	void *map_end;
	int nr_map;
	unsigned long desc_version;
	unsigned long desc_size;
	bool late;
};

/* What the kernel learnt of the firmware at boot: the configuration tables found (each
 * EFI_INVALID_TABLE_ADDR until then), the system table and its revision, the memory map. */
struct efi {
	unsigned long mps, acpi, acpi20, smbios, smbios3, sal_systab, boot_info, hcdp, uga;
	unsigned long fw_vendor, runtime, config_table, esrt, properties_table, mem_attr_table;
	unsigned long rng_seed, tpm_log, tpm_final_log, mem_reserve;
	efi_system_table_t *systab;
	unsigned int runtime_version;
	struct efi_memory_map memmap;
	unsigned long flags;
	/* The runtime services as the kernel calls them: the wrappers that serialise and
	 * isolate each firmware call, installed once runtime services are enabled. */
	efi_get_time_t *get_time;
	efi_set_time_t *set_time;
	efi_get_wakeup_time_t *get_wakeup_time;
	efi_set_wakeup_time_t *set_wakeup_time;
	efi_get_variable_t *get_variable;
	efi_get_next_variable_t *get_next_variable;
	efi_set_variable_t *set_variable;
	efi_set_variable_t *set_variable_nonblocking;
	efi_query_variable_info_t *query_variable_info;
	efi_query_variable_info_t *query_variable_info_nonblocking;
	efi_update_capsule_t *update_capsule;
	efi_query_capsule_caps_t *query_capsule_caps;
	efi_get_next_high_mono_count_t *get_next_high_mono_count;
	efi_reset_system_t *reset_system;
};

/* Which runtime service a queued call is for. */
enum efi_rts_ids {
	EFI_NONE,
	EFI_GET_TIME,
	EFI_SET_TIME,
	EFI_GET_WAKEUP_TIME,
	EFI_SET_WAKEUP_TIME,
	EFI_GET_VARIABLE,
	EFI_GET_NEXT_VARIABLE,
	EFI_SET_VARIABLE,
	EFI_QUERY_VARIABLE_INFO,
	EFI_GET_NEXT_HIGH_MONO_COUNT,
	EFI_RESET_SYSTEM,
	EFI_UPDATE_CAPSULE,
	EFI_QUERY_CAPSULE_CAPS,
};

/* One known configuration table: the GUID, where its address goes, and its printed name
 * (none for those not printed). */
typedef struct {
	efi_guid_t guid;
	unsigned long *ptr;
	const char *name;
} efi_config_table_type_t;

/* The properties table: bit 0 of its protection word marks PE data as non-executable. */
typedef struct {
	u32 version;
	u32 length;
	u64 memory_protection_attribute;
} efi_properties_table_t;
#define EFI_PROPERTIES_RUNTIME_MEMORY_PROTECTION_NON_EXECUTABLE_PE_DATA 0x1

/* The memory-attributes table header; its descriptors follow. */
typedef struct {
	u32 version;
	u32 num_entries;
	u32 desc_size;
	u32 reserved;
} efi_memory_attributes_table_t;

struct mm_struct;
struct workqueue_struct;

__BEGIN_DECLS
extern struct efi efi;
static inline bool efi_enabled(int feature) { return (efi.flags >> feature) & 1; }

/* The runtime side. efi_mm holds the firmware's mappings at the virtual addresses the stub
 * gave SetVirtualAddressMap; every blocking call runs on the ordered efi_rts_wq. */
extern struct mm_struct *efi_mm;
extern struct workqueue_struct *efi_rts_wq;
int efi_status_to_err(efi_status_t status);
void efi_native_runtime_setup(void);
bool efi_runtime_disabled(void);
void efi_call_virt_check_flags(unsigned long flags, const char *call);
/* The words of the kernel's "efi=" option ("debug", "noruntime"); -EINVAL without one. */
int parse_efi_cmdline(char *str);
/* The subsystem start: the work queue, the "efi" directory, the variable operations. */
int efisubsys_init(void);
/* The "efi-framebuffer" device for an EFI frame buffer (subsystem level). */
int register_efi_framebuffer(void);
extern struct kobject *efi_kobj;

/* The TPM's final-events log: the table header, the digest sizes its events use (from
 * the main log's first event) and the walk that sizes it. */
struct efi_tcg2_final_events_table {
	u64 version;
	u64 nr_events;
	/* events follow */
};
#define TPM2_MAX_ALGS 8
#define TPM2_MAX_EVENT_SIZE (1U << 20)
struct tpm2_digest_sizes {
	u32 nr;
	u16 alg[TPM2_MAX_ALGS];
	u16 size[TPM2_MAX_ALGS];
};
int tpm2_read_spec_id(phys_addr_t first_event, struct tpm2_digest_sizes *sizes);
/* The bytes of count events from events, within limit bytes; negative when one does not
 * parse or the walk leaves the limit. */
long tpm2_calc_event_log_size(phys_addr_t events, u64 count, const struct tpm2_digest_sizes *sizes, u64 limit);
extern int efi_tpm_final_log_size;

/* Reserves a range the firmware's tables say must survive, unless it already is. */
void efi_mem_reserve(phys_addr_t addr, u64 size);
/* The ESRT checked against the memory map at boot (while the map is mapped). */
void efi_esrt_init(void);

/* Lookups in the memory map kept for the runtime set-up. */
int efi_mem_desc_lookup(u64 phys_addr, efi_memory_desc_t *out_md);
u64 efi_mem_attributes(unsigned long phys_addr);
int efi_mem_type(unsigned long phys_addr);
/* A runtime virtual address translated through the runtime descriptors; others unchanged. */
u64 efi_virt_to_phys_runtime(u64 addr);
/* Maps the memory map for good (write-back) once the early mapping is gone. */
int efi_memmap_init_late(phys_addr_t addr, unsigned long size);
void efi_memmap_unmap(void);
#define for_each_efi_memory_desc(md) \
	for ((md) = (efi_memory_desc_t *)efi.memmap.map; \
	     efi.memmap.map && (u8 *)(md) + sizeof(efi_memory_desc_t) <= (u8 *)efi.memmap.map_end; \
	     (md) = (efi_memory_desc_t *)((u8 *)(md) + efi.memmap.desc_size))

/* "[type|attributes]" of a descriptor as the memory-map messages print it. */
char *efi_md_typeattr_format(char *buf, size_t size, const efi_memory_desc_t *md);

/* Memory attributes: each valid entry handed to fn with its region's virtual offset. */
typedef int efi_memattr_perm_setter(struct mm_struct *mm, efi_memory_desc_t *md);
int efi_memattr_apply_permissions(struct mm_struct *mm, efi_memattr_perm_setter *fn);

/* Capsules, resets and power-off. */
int efi_capsule_supported(efi_guid_t guid, u32 flags, size_t size, int *reset);
int efi_capsule_update(efi_capsule_header_t *capsule, phys_addr_t *pages);
bool efi_capsule_pending(int *reset_type);
void efi_reboot(int reboot_mode, const char *cmd);
/* The reset type every EFI reboot uses instead of the mode's own; -1 for none. */
extern int efi_reboot_quirk_mode;
bool efi_poweroff_required(void);
int efi_shutdown_init(void);

int efi_config_parse_tables(const void *config_tables, int count, int sz, const efi_config_table_type_t *arch_tables);
static inline bool efi_guideq(const efi_guid_t *a, const efi_guid_t *b)
{
	const u8 *x = (const u8 *)a, *y = (const u8 *)b;
	for (unsigned i = 0; i < sizeof(efi_guid_t); i++)
		if (x[i] != y[i])
			return false;
	return true;
}
__END_DECLS

#endif
