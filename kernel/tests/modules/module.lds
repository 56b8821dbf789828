/* Relocatable link of a test module: each export record in its own section becomes one
 * table per kind, sorted by name as the loader's binary search needs. */
SECTIONS {
	__ksymtab 0 : ALIGN(8) { *(SORT(___ksymtab+*)) }
	__ksymtab_gpl 0 : ALIGN(8) { *(SORT(___ksymtab_gpl+*)) }
}
