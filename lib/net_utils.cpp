// Textual MAC addresses: six colon-separated pairs of hexadecimal digits.
#include <ombri/etherdevice.h>
#include <ombri/ctype.h>
#include <ombri/hexdump.h>
#include <ombri/string.h>

bool mac_pton(const char *s, u8 *mac)
{
	// Anything after the 17th character is not looked at.
	if (strlen(s) < 3 * ETH_ALEN - 1)
		return false;
	for (int i = 0; i < ETH_ALEN; i++) {
		if (!isxdigit(s[i * 3]) || !isxdigit(s[i * 3 + 1]))
			return false;
		if (i != ETH_ALEN - 1 && s[i * 3 + 2] != ':')
			return false;
	}
	for (int i = 0; i < ETH_ALEN; i++)
		mac[i] = (u8)((hex_to_bin((unsigned char)s[i * 3]) << 4) | hex_to_bin((unsigned char)s[i * 3 + 1]));
	return true;
}
