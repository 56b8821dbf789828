// The RAM backend's one instance and its parameters, for the backend's own files and tests.
#pragma once

#include <ombri/pstore_ram.h>

struct platform_device;

struct ramoops_state {
	struct persistent_ram_zone **dprzs;
	struct persistent_ram_zone *cprz;
	struct persistent_ram_zone **fprzs;
	struct persistent_ram_zone *mprz;
	phys_addr_t phys_addr;
	unsigned long size;
	unsigned int memtype;
	size_t record_size;
	size_t console_size;
	size_t ftrace_size;
	size_t pmsg_size;
	u32 flags;
	struct persistent_ram_ecc_info ecc_info;
	unsigned int max_dump_cnt;
	unsigned int dump_write_cnt;
	unsigned int dump_read_cnt;
	unsigned int console_read_cnt;
	unsigned int max_ftrace_cnt;
	unsigned int ftrace_read_cnt;
	unsigned int pmsg_read_cnt;
	bool attached;
	struct pstore_info pstore;
};

/* The "ramoops." module parameters. */
struct ramoops_module_params {
	unsigned long long mem_address;
	unsigned long mem_size;
	unsigned int mem_type;
	unsigned long record_size;
	unsigned long console_size;
	unsigned long ftrace_size;
	unsigned long pmsg_size;
	int max_reason;
	int dump_oops;
	int ecc;
};

__BEGIN_DECLS
extern struct ramoops_state ramoops_oops_cxt;
extern struct ramoops_module_params ramoops_params;
int ramoops_attach(struct platform_device *pdev);
int ramoops_detach(struct platform_device *pdev);
int ramoops_parse_node(struct platform_device *pdev, struct ramoops_platform_data *pdata);
/* The driver's start-up: a device from the parameters, then the driver. */
int ramoops_init(void);
void ramoops_exit(void);
/* The merged function-trace log of two saved logs: whole entries, by time stamp. */
int ramoops_merge_ftrace(const char *a, size_t a_size, const char *b, size_t b_size, char **out, size_t *out_size);
__END_DECLS
