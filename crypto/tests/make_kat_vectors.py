#!/usr/bin/env python3
"""Writes the rows of crypto/tests/kat_vectors.h from the peers (hashlib, hmac,
pycryptodome and the models in peer_vectors.py). Not run by the build: the table is kept
as numbers in the tree; rerun it with Debian's python3 when a row is added and paste its
output between the braces of kat_vectors[]."""
import os
import sys, hashlib, hmac, struct
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_vectors as pv
from Cryptodome.Cipher import AES, DES3, ChaCha20
def P(n, seed): return pv.pattern(n, seed)
rows = []
def add(kind, name, key, iv, inp, out, extra=0):
    rows.append((kind, name, key.hex(), iv.hex(), inp.hex(), out.hex(), extra))
abc = b'abc'
for n in ('md5', 'sha1', 'sha224', 'sha256', 'sha384', 'sha512'):
    add('H', n, b'', b'', P(1000, 30), hashlib.new(n, P(1000, 30)).digest())
add('H', 'blake2b-512', b'', b'', P(1000, 31), hashlib.blake2b(P(1000, 31)).digest())
for n, size in (('blake2b-160', 20), ('blake2b-256', 32), ('blake2b-384', 48)):
    add('H', n, b'', b'', abc, hashlib.blake2b(abc, digest_size=size).digest())
    k = P(64, 9)
    add('H', n, k, b'', P(200, 1), hashlib.blake2b(P(200, 1), digest_size=size, key=k).digest())
for n, md in (('hmac(sha1)', hashlib.sha1), ('hmac(sha256)', hashlib.sha256), ('hmac(sha512)', hashlib.sha512)):
    for kl in (20, 131):
        k = P(kl, 3)
        add('H', n, k, b'', P(300, 2), hmac.new(k, P(300, 2), md).digest())
# cmac, xcbc RFC vectors
add('H', 'cmac(aes)', bytes.fromhex('2b7e151628aed2a6abf7158809cf4f3c'), b'', bytes.fromhex('6bc1bee22e409f96e93d7e117393172a'), bytes.fromhex('070a16b46b4d4144f79bdd9dd04a287c'))
add('H', 'xcbc(aes)', bytes(range(16)), b'', bytes(range(20)), bytes.fromhex('47f51b4564966215b8985c63055ed308'))
add('H', 'ghash', bytes.fromhex('66e94bd4ef8a2c3b884cfa59ca342b2e'), b'', bytes.fromhex('0388dace60b6a392f328c2b971b2fe7800000000000000000000000000000080'), bytes.fromhex('f38cbb1ad69223dcc3457ae5b6b0f885'))
add('H', 'poly1305', b'', b'', bytes.fromhex('85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b') + b'Cryptographic Forum Research Group', bytes.fromhex('a8061dc1305136c6c22b8baf0c0127a9'))
nk = P(1088, 5)
add('H', 'nhpoly1305', nk, b'', P(1500, 4), pv.nhpoly1305(nk, P(1500, 4)).to_bytes(16, 'little'))
# single-block ciphers
add('C', 'aes', bytes(range(32)), b'', bytes.fromhex('00112233445566778899aabbccddeeff'), bytes.fromhex('8ea2b7ca516745bfeafc49904b496089'))
add('C', 'des', bytes.fromhex('133457799bbcdff1'), b'', bytes.fromhex('0123456789abcdef'), bytes.fromhex('85e813540f0ab405'))
k3 = bytes.fromhex('0123456789abcdef23456789abcdef01456789abcdef0123')
add('C', 'des3_ede', k3, b'', b'The qufc', DES3.new(k3, DES3.MODE_ECB).encrypt(b'The qufc'))
# skciphers
k = P(16, 11); iv = P(16, 12); m = P(64, 13)
add('S', 'ecb(aes)', k, b'', m, AES.new(k, AES.MODE_ECB).encrypt(m))
add('S', 'cbc(aes)', k, iv, m, AES.new(k, AES.MODE_CBC, iv=iv).encrypt(m))
from Cryptodome.Util import Counter
ctr = AES.new(k, AES.MODE_CTR, nonce=b'', initial_value=int.from_bytes(iv, 'big'))
add('S', 'ctr(aes)', k, iv, P(71, 13), ctr.encrypt(P(71, 13)))
def cts_cs3(key, iv, data):
    n = len(data); pad = (-n) % 16
    c = AES.new(key, AES.MODE_CBC, iv=iv).encrypt(data + bytes(pad))
    if n <= 16: return c[:n]
    blocks = [c[i:i+16] for i in range(0, len(c), 16)]
    last = len(data) - 16 * (len(blocks) - 1)
    blocks[-2], blocks[-1] = blocks[-1], blocks[-2][:last]
    return b''.join(blocks)
add('S', 'cts(cbc(aes))', k, iv, P(45, 14), cts_cs3(k, iv, P(45, 14)))
add('S', 'xts(aes)', bytes.fromhex('11'*16 + '22'*16), bytes.fromhex('3333333333') + bytes(11), bytes.fromhex('44'*32), bytes.fromhex('c454185e6a16936e39334038acef838bfb186fff7480adc4289382ecd6d394f0'))
add('S', 'rfc3686(ctr(aes))', bytes.fromhex('ae6852f8121067cc4bf7a5765577f39e00000030'), bytes(8), b'Single block msg', bytes.fromhex('e4095d4fb7a7b3792d6175a3261311b8'))
ck = P(32, 15); cn = P(12, 16)
c = ChaCha20.new(key=ck, nonce=cn); c.seek(64)
add('S', 'chacha20', ck, struct.pack('<I', 1) + cn, P(150, 17), c.encrypt(P(150, 17)))
xn = P(24, 18)
add('S', 'xchacha20', ck, xn + bytes(8), P(150, 19), ChaCha20.new(key=ck, nonce=xn).encrypt(P(150, 19)))
add('S', 'xchacha12', ck, xn + bytes(8), P(150, 19), pv.xchacha_model(ck, xn + bytes(8), 12, P(150, 19)))
tw = P(32, 20)
for r in (12, 20):
    add('S', 'adiantum(xchacha%d,aes)' % r, ck, tw, P(512, 21), pv.adiantum_model(ck, tw, P(512, 21), r, True))
ek = P(32, 22)
salt = hashlib.sha256(ek).digest()
eiv = AES.new(salt, AES.MODE_ECB).encrypt(iv)
add('S', 'essiv(cbc(aes),sha256)', ek, iv, P(96, 23), AES.new(ek, AES.MODE_CBC, iv=eiv).encrypt(P(96, 23)))
# authenc: input = assoc || pt, output = assoc || ct || tag; extra = assoclen
ak = P(32, 24); enc = P(16, 25)
blob = struct.pack('<HH', 8, 1) + struct.pack('>I', len(enc)) + ak + enc
assoc = P(20, 26); pt = P(64, 27)
ct = AES.new(enc, AES.MODE_CBC, iv=iv).encrypt(pt)
tag = hmac.new(ak, assoc + ct, hashlib.sha256).digest()
add('A', 'authenc(hmac(sha256),cbc(aes))', blob, iv, assoc + pt, assoc + ct + tag, 20)
# essiv over authenc: the last 16 bytes of the associated data are the IV
salt2 = hashlib.sha256(enc + ak).digest()
eiv2 = AES.new(salt2, AES.MODE_ECB).encrypt(iv)
assoc2 = P(16, 28) + iv
authed = P(16, 28) + eiv2
ct2 = AES.new(enc, AES.MODE_CBC, iv=eiv2).encrypt(pt)
tag2 = hmac.new(ak, authed + ct2, hashlib.sha256).digest()
add('A', 'essiv(authenc(hmac(sha256),cbc(aes)),sha256)', blob, iv, assoc2 + pt, authed + ct2 + tag2, 32)
# authencesn: SPI, sequence high, sequence low, IV; the MAC covers the high word last
esn_assoc = P(4, 29) + P(4, 30) + P(4, 31) + iv
tag3 = hmac.new(ak, esn_assoc[0:4] + esn_assoc[8:] + ct + esn_assoc[4:8], hashlib.sha256).digest()
add('A', 'authencesn(hmac(sha256),cbc(aes))', blob, iv, esn_assoc + pt, esn_assoc + ct + tag3, 28)
# ChaCha20-Poly1305: the general form and the ESP form (salt at the key's end, the IV at
# the associated data's end, not authenticated as such)
from Cryptodome.Cipher import ChaCha20_Poly1305
cpk = P(32, 32); cpn = P(12, 33); cpa = P(13, 34); cpt = P(77, 35)
c = ChaCha20_Poly1305.new(key=cpk, nonce=cpn); c.update(cpa)
ct4, tag4 = c.encrypt_and_digest(cpt)
add('A', 'rfc7539(chacha20,poly1305)', cpk, cpn, cpa + cpt, cpa + ct4 + tag4, 13)
esp_iv = P(8, 36); esp_salt = P(4, 37)
c = ChaCha20_Poly1305.new(key=cpk, nonce=esp_salt + esp_iv); c.update(cpa)
ct5, tag5 = c.encrypt_and_digest(cpt)
add('A', 'rfc7539esp(chacha20,poly1305)', cpk + esp_salt, esp_iv, cpa + esp_iv + cpt, cpa + esp_iv + ct5 + tag5, 21)
# GCM and its ESP forms (salt at the key's end; the IV at the associated data's end)
gk = P(16, 38); gn = P(12, 39); ga = P(20, 40); gp = P(70, 41)
c = AES.new(gk, AES.MODE_GCM, nonce=gn); c.update(ga)
gct, gtag = c.encrypt_and_digest(gp)
add('A', 'gcm(aes)', gk, gn, ga + gp, ga + gct + gtag, 20)
g_salt = P(4, 42); g_iv = P(8, 43); g_head = P(8, 44)
c = AES.new(gk, AES.MODE_GCM, nonce=g_salt + g_iv); c.update(g_head)
gct2, gtag2 = c.encrypt_and_digest(gp)
add('A', 'rfc4106(gcm(aes))', gk + g_salt, g_iv, g_head + g_iv + gp, g_head + g_iv + gct2 + gtag2, 16)
c = AES.new(gk, AES.MODE_GCM, nonce=g_salt + g_iv); c.update(g_head + g_iv + gp)
_, gtag3 = c.encrypt_and_digest(b'')
add('A', 'rfc4543(gcm(aes))', gk + g_salt, g_iv, g_head + g_iv + gp, g_head + g_iv + gp + gtag3, 16)
# CCM (the IV: L' = 14 - nonce length, the nonce, a zero counter) and its ESP form
cn = P(12, 45)
c = AES.new(gk, AES.MODE_CCM, nonce=cn, mac_len=16); c.update(ga)
cct, ctag = c.encrypt_and_digest(gp)
add('A', 'ccm(aes)', gk, bytes([14 - len(cn)]) + cn + bytes(3), ga + gp, ga + cct + ctag, 20)
c_salt = P(3, 46)
c = AES.new(gk, AES.MODE_CCM, nonce=c_salt + g_iv, mac_len=16); c.update(g_head)
cct2, ctag2 = c.encrypt_and_digest(gp)
add('A', 'rfc4309(ccm(aes))', gk + c_salt, g_iv, g_head + g_iv + gp, g_head + g_iv + cct2 + ctag2, 16)
kinds = {'H': 'KAT_HASH', 'C': 'KAT_CIPHER', 'S': 'KAT_SKCIPHER', 'A': 'KAT_AEAD'}
for kind, name, key, iv, inp, out, extra in rows:
    print('\t{%s, "%s", "%s", "%s", "%s", "%s", %d},' % (kinds[kind], name, key, iv, inp, out, extra))
