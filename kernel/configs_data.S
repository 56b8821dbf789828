// The build configuration, gzip-compressed, between its two markers, and the archive of the
// kernel's headers right behind the second; made by the build (cmake/image.cmake).
	.section .rodata, "a"
	.ascii	"IKCFG_ST"
	.globl	kernel_config_data, kernel_config_data_end
	.hidden	kernel_config_data, kernel_config_data_end
kernel_config_data:
	.incbin	OMBRI_CONFIG_GZ
kernel_config_data_end:
	.ascii	"IKCFG_ED"
	.globl	kernel_headers_data, kernel_headers_data_end
	.hidden	kernel_headers_data, kernel_headers_data_end
kernel_headers_data:
	.incbin	OMBRI_KHEADERS_XZ
kernel_headers_data_end:
	.previous
