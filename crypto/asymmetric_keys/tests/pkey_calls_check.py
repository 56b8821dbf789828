#!/usr/bin/python3
"""Boots the image with usr/pkey_calls as its first program and holds its lines to what the
key type must give; then decrypts, with openssl pkeyutl and the key the build kept, the
ciphertext the machine printed.

    pkey_calls_check.py <source dir> <image dir> <log>
"""
import re
import subprocess
import sys
import tempfile

source, image_dir, log = sys.argv[1:4]
expect = [
    r'pkey: add_key 1',
    r'pkey: proc [0-9a-f]{8} [^\n]* asymmetri Ombri pkey test: ([0-9a-f]{40}): X509\.rsa ([0-9a-f]{8}) \[\]',
    r'pkey: query 0 size 2048 max 256 256 256 256 ops 9',
    r'pkey: verify 0',
    r'pkey: verify flipped -(22|74|129)',
    r'pkey: encrypt 256 [0-9a-f]{512}',
    r'pkey: empty -22',
    r'pkey: not-der -74',
    r'pkey: restrict 0',
    r'pkey: restricted ca-signed 1',
    r'pkey: restricted self-signed -126',
    r'pkey: done',
]
cmd = ['python3', f'{source}/tools/qemu-run', '--image', f'{image_dir}/Image', '--initramfs',
       f'{image_dir}/usr/initramfs.cpio.gz', '--param', 'rdinit=/bin/pkey_calls', '--smp', '4',
       '--cpu', 'cortex-a76', '--timeout', '120', '--log', log]
for e in expect:
    cmd += ['--expect', e]
if subprocess.run(cmd).returncode != 0:
    sys.exit('the machine did not give every expected line')

text = open(log, errors='replace').read()
proc = re.search(expect[1], text)
if not proc or proc.group(1)[-8:] != proc.group(2):
    sys.exit('/proc/keys does not end its description with the last 4 bytes of the SKID')
ciphertext = bytes.fromhex(re.search(r'pkey: encrypt 256 ([0-9a-f]{512})', text).group(1))
with tempfile.NamedTemporaryFile() as ct:
    ct.write(ciphertext)
    ct.flush()
    plain = subprocess.run(['openssl', 'pkeyutl', '-decrypt', '-inkey', f'{image_dir}/usr/generated/pkey_calls_fixtures.key',
                            '-pkeyopt', 'rsa_padding_mode:pkcs1', '-in', ct.name], capture_output=True, check=True).stdout
if plain != b'A message for the host to decrypt.':
    sys.exit(f'openssl decrypted {plain!r}')
print('pkey_calls: openssl decrypted the machine\'s ciphertext')
