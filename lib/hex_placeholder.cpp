// PLACEHOLDER for hex_to_bin, until the string and hexadecimal helpers land (that work
// deletes this file). Like the final form it decides without data-dependent branches, so
// that decoding key material takes the same time for every digit.
#include <ombri/kernel.h>

int hex_to_bin(unsigned char ch)
{
	int c = ch;
	// Each term is (value + 1) when c lies in its range, else 0: the masks come from the
	// signs of the differences.
	int digit = ((('0' - 1 - c) & (c - ('9' + 1))) >> 8) & (c - '0' + 1);
	int lc = c | 0x20;
	int letter = ((('a' - 1 - lc) & (lc - ('f' + 1))) >> 8) & (lc - 'a' + 11);
	return (digit | letter) - 1;
}
