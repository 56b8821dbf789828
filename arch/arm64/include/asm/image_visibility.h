/* Forced into every compilation of the boot image. The image is linked as a
 * position-independent executable that relocates itself; nothing in it is ever
 * interposed, so every symbol is hidden and reached PC-relatively, without a GOT. */
#pragma GCC visibility push(hidden)
