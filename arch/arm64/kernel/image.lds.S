/*
 * Layout of the kernel image. Addresses are link addresses; the image relocates itself
 * at boot. File offsets equal image-relative addresses, so the Image file can be loaded
 * by copying it.
 */
#include <asm/boot.h>
#include <asm/page.h>

OUTPUT_ARCH(aarch64)
ENTRY(_text)

SECTIONS
{
	/DISCARD/ : {
		*(.interp) *(.comment) *(.eh_frame) *(.eh_frame_hdr)
		*(.gnu.version*) *(.ARM.exidx*) *(.ARM.extab*)
	}

	. = KIMAGE_VADDR + TEXT_OFFSET;
	.head.text : {
		_text = .;
		KEEP(*(.head.text))
	}

	/* The header page is excluded from the PE ".text" section, which starts here. */
	. = _text + 0x1000;
	.text : {
		_stext = .;
		*(.text.hot .text.hot.*)
		*(.text .text.*)
		/* The spinning-lock entry points, which in_lock_functions() tells apart. */
		. = ALIGN(8);
		__start_lock_text = .;
		KEEP(*(lock_text))
		__stop_lock_text = .;
		/* The scheduler's sleeping functions, which in_sched_functions() tells apart. */
		. = ALIGN(8);
		__start_sched_text = .;
		/* Two no-ops under the markers' names, so that disassembly still names the first
		 * function of the section after itself. */
		LONG(0xd503201f)
		LONG(0xd503201f)
		KEEP(*(sched_text))
		__stop_sched_text = .;
		. = ALIGN(2048);
		KEEP(*(.hyp.stub.text))
		. = ALIGN(8);
		__idmap_text_start = .;
		KEEP(*(.idmap.text))
		__idmap_text_end = .;
		/* The isolation trampoline: whole pages, since they are mapped again at a fixed
		 * address, alone, in the table user space runs with. */
		. = ALIGN(PAGE_SIZE);
		__entry_tramp_text_start = .;
		KEEP(*(.entry.tramp.text))
		. = ALIGN(PAGE_SIZE);
		__entry_tramp_text_end = .;
		/* Segments the final tables map with their own permissions end on pages. */
		. = ALIGN(PAGE_SIZE);
		_etext = .;
	}

	. = ALIGN(PAGE_SIZE);
	.rodata : {
		__start_rodata = .;
		/* The trampoline's data page, mapped read-only again beside its text. */
		__entry_tramp_data_start = .;
		KEEP(*(.entry.tramp.data))
		. = ALIGN(PAGE_SIZE);
		*(.rodata .rodata.*)
		/* Written during start-up, read-only with the rest once start-up ends. */
		. = ALIGN(8);
		*(.data..ro_after_init)
		. = ALIGN(8);
		__start___param = .;
		KEEP(*(__param))
		__stop___param = .;
		/* Exported symbols: one section each, named after the symbol, so sorting the
		 * sections sorts each table by name. */
		. = ALIGN(8);
		__start___ksymtab = .;
		KEEP(*(SORT(___ksymtab+*)))
		__stop___ksymtab = .;
		__start___ksymtab_gpl = .;
		KEEP(*(SORT(___ksymtab_gpl+*)))
		__stop___ksymtab_gpl = .;
		__start___ksymtab_gpl_future = .;
		KEEP(*(SORT(___ksymtab_gpl_future+*)))
		__stop___ksymtab_gpl_future = .;
		/* Their version values, one section each beside them (tools/gen-symvers),
		 * sorted the same way: entry i of a table is the value of export i. */
		__start___kcrctab = .;
		KEEP(*(SORT(___kcrctab+*)))
		__stop___kcrctab = .;
		__start___kcrctab_gpl = .;
		KEEP(*(SORT(___kcrctab_gpl+*)))
		__stop___kcrctab_gpl = .;
		__start___kcrctab_gpl_future = .;
		KEEP(*(SORT(___kcrctab_gpl_future+*)))
		__stop___kcrctab_gpl_future = .;
		KEEP(*(__ksymtab_strings))
		. = ALIGN(8);
		__ktest_suites_start = .;
		KEEP(*(.ktest.suites))
		__ktest_suites_end = .;
		__ktest_entry_start = .;
		KEEP(*(.ktest.entry))
		__ktest_entry_end = .;
	}
	/* The notes (the build ID among them) stay in the image for /sys/kernel/notes. */
	.notes : ALIGN(4) {
		__start_notes = .;
		KEEP(*(.note.*))
		__stop_notes = .;
	}
	.rela.dyn : ALIGN(8) {
		__rela_start = .;
		*(.rela .rela.*)
		__rela_end = .;
	}
	.relr.dyn : ALIGN(8) {
		__relr_start = .;
		*(.relr.dyn)
		__relr_end = .;
	}
	.dynsym : { *(.dynsym) }
	.dynstr : { *(.dynstr) }
	.hash : { *(.hash) }
	.gnu.hash : { *(.gnu.hash) }
	.dynamic : { *(.dynamic) }

	/* The identity map, the trampoline's table, the zero page used as the reserved TTBR1
	 * table, and swapper: the trampoline moves TTBR1 between its table and swapper by two
	 * pages. */
	. = ALIGN(PAGE_SIZE);
	.pgdir : {
		idmap_pg_dir = .;
		. += IDMAP_DIR_PAGES * PAGE_SIZE;
		tramp_pg_dir = .;
		. += PAGE_SIZE;
		reserved_pg_dir = .;
		. += PAGE_SIZE;
		swapper_pg_dir = .;
		. += PAGE_SIZE;
	}
	__end_rodata = .;

	. = ALIGN(PAGE_SIZE);
	.init.text : {
		__init_begin = .;
		__inittext_begin = .;
		KEEP(*(.init.head.text))
		KEEP(*(.init.stub.text))
		*(.init.text .init.text.*)
		. = ALIGN(PAGE_SIZE);
		__inittext_end = .;
	}

	. = ALIGN(PAGE_SIZE);
	.init.data : {
		__initdata_begin = .;
		*(.init.data .init.data.*)
		*(.init.rodata .init.rodata.*)
		/* Alternatives: the records, read once at boot, and their replacements. */
		. = ALIGN(4);
		__alt_instructions = .;
		KEEP(*(.altinstructions))
		__alt_instructions_end = .;
		KEEP(*(.altinstr_replacement))
		. = ALIGN(8);
		__setup_start = .;
		KEEP(*(.init.setup))
		__setup_end = .;
		/* The security modules' records, in link order. */
		__start_early_lsm_info = .;
		KEEP(*(.early_lsm_info.init))
		__end_early_lsm_info = .;
		__start_lsm_info = .;
		KEEP(*(.lsm_info.init))
		__end_lsm_info = .;
		/* The initcalls, level by level: each level's plain entries, then its sync ones. */
		__initcall_start = .;
		KEEP(*(.initcallearly.init))
		__initcall0_start = .;
		KEEP(*(.initcall0.init))
		__initcall1_start = .;
		KEEP(*(.initcall1.init))
		KEEP(*(.initcall1s.init))
		__initcall2_start = .;
		KEEP(*(.initcall2.init))
		KEEP(*(.initcall2s.init))
		__initcall3_start = .;
		KEEP(*(.initcall3.init))
		KEEP(*(.initcall3s.init))
		__initcall4_start = .;
		KEEP(*(.initcall4.init))
		KEEP(*(.initcall4s.init))
		__initcall5_start = .;
		KEEP(*(.initcall5.init))
		KEEP(*(.initcall5s.init))
		KEEP(*(.initcallrootfs.init))
		__initcall6_start = .;
		KEEP(*(.initcall6.init))
		KEEP(*(.initcall6s.init))
		__initcall7_start = .;
		KEEP(*(.initcall7.init))
		KEEP(*(.initcall7s.init))
		__initcall_end = .;
		__con_initcall_start = .;
		KEEP(*(.initcallcon.init))
		__con_initcall_end = .;
		/* The boot copy of the per-CPU variables: each CPU works on a copy of its
		 * own once the per-CPU areas are set up. */
		. = ALIGN(PAGE_SIZE);
		__per_cpu_start = .;
		*(.data..percpu .data..percpu.*)
		. = ALIGN(64);
		__per_cpu_end = .;
		. = ALIGN(PAGE_SIZE);
		__initdata_end = .;
		__init_end = .;
	}

	. = ALIGN(PAGE_SIZE);
	.data : {
		_sdata = .;
		_data = .;
		. = ALIGN(2 * THREAD_SIZE);
		KEEP(*(.data..init_thread_union))
		*(.data .data.*)
		/* Written at boot (sorting) and by the reports (once-only marks). */
		. = ALIGN(8);
		__start___ex_table = .;
		KEEP(*(__ex_table))
		__stop___ex_table = .;
		/* Static-key sites, sorted by key at boot. */
		. = ALIGN(8);
		__start___jump_table = .;
		KEEP(*(__jump_table))
		__stop___jump_table = .;
		/* Tracepoints and the trace events defined over them, walked at start-up. */
		. = ALIGN(8);
		__start___tracepoints_ptrs = .;
		KEEP(*(__tracepoints_ptrs))
		__stop___tracepoints_ptrs = .;
		*(__tracepoints)
		*(__tracepoints_strings)
		. = ALIGN(8);
		__start__ftrace_events = .;
		KEEP(*(_ftrace_events))
		__stop__ftrace_events = .;
		/* Raw tracepoints: 32-byte maps, looked up by name. */
		. = ALIGN(32);
		__start___bpf_raw_tp_map = .;
		KEEP(*(__bpf_raw_tp_map))
		__stop___bpf_raw_tp_map = .;
		. = ALIGN(8);
		__start__ftrace_eval_map = .;
		KEEP(*(_ftrace_eval_map))
		__stop__ftrace_eval_map = .;
		/* Formats and strings that records point to, listed by "printk_formats". */
		. = ALIGN(8);
		__start___trace_printk_fmt = .;
		KEEP(*(__trace_printk_fmt))
		__stop___trace_printk_fmt = .;
		__start___tracepoint_str = .;
		KEEP(*(__tracepoint_str))
		__stop___tracepoint_str = .;
		. = ALIGN(8);
		__start___bug_table = .;
		KEEP(*(__bug_table))
		__stop___bug_table = .;
		*(.got) *(.got.plt)
		. = ALIGN(0x200);
		_edata = .;
	}

	.bss (NOLOAD) : ALIGN(16) {
		__bss_start = .;
		*(.bss .bss.*) *(COMMON)
		. = ALIGN(16);
		__bss_stop = .;
	}

	. = ALIGN(PAGE_SIZE);
	.init_pg_dir (NOLOAD) : {
		init_pg_dir = .;
		. += INIT_DIR_PAGES * PAGE_SIZE;
		init_pg_end = .;
	}
	_end = .;

	/* Values for the image and PE/COFF headers. */
	__image_size = ABSOLUTE(_end - _text);
	__pe_text_size = ABSOLUTE(__initdata_begin - _text - 0x1000);
	__pe_data_offset = ABSOLUTE(__initdata_begin - _text);
	__pe_data_vsize = ABSOLUTE(_end - __initdata_begin);
	__pe_data_rawsize = ABSOLUTE(_edata - __initdata_begin);
	__pe_entry_offset = ABSOLUTE(stub_pe_entry - _text);
	__rela_offset = ABSOLUTE(__rela_start - KIMAGE_VADDR);
	__rela_size = ABSOLUTE(__rela_end - __rela_start);
	__relr_offset = ABSOLUTE(__relr_start - KIMAGE_VADDR);
	__relr_size = ABSOLUTE(__relr_end - __relr_start);
}

ASSERT(SIZEOF(.head.text) <= 0x1000, "the image header must fit in its page")
ASSERT(__idmap_text_end - __idmap_text_start <= 0x1000, "the identity-mapped text must fit in one page")
ASSERT(__entry_tramp_text_end - __entry_tramp_text_start <= 3 * PAGE_SIZE, "the trampoline has three fixmap pages")
ASSERT(swapper_pg_dir - tramp_pg_dir == 2 * PAGE_SIZE, "the trampoline moves TTBR1 by two pages")
