#!/usr/bin/env python3
"""Writes the seed corpora of proxy_fuzzer and crypt_fuzzer into
fuzz/corpus/proxy and fuzz/corpus/crypt.

Input layouts (see the fuzzers): proxy: setting, split seed, what the proxy
sends; crypt: setting, split seed, [16 key bytes when bit 0 is set], stream.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def segment(length, seed):
    body = bytes((seed + i * 7) & 0xFF for i in range(length - 10))
    return struct.pack('<IIH', length, 0x1000 + seed, 200) + body


CONNECT_OK = bytes([5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34])
HTTP_OK = b'HTTP/1.1 200 Connection established\r\n\r\n'


def proxy(setting, split, stream):
    return bytes([setting, split]) + stream


def crypt(setting, split, key=b'', stream=b''):
    return bytes([setting, split]) + key + stream


KEY = bytes(range(1, 17))

PROXY = {
    'socks_noauth': proxy(0, 0, bytes([5, 0]) + CONNECT_OK + segment(20, 1)),
    'socks_noauth_split': proxy(0, 3, bytes([5, 0]) + CONNECT_OK + segment(30, 2)),
    'socks_auth': proxy(2, 0, bytes([5, 2, 1, 0]) + CONNECT_OK + segment(12, 3)),
    'socks_auth_split': proxy(2, 9, bytes([5, 2, 1, 0]) + CONNECT_OK),
    'socks_domain': proxy(0, 0, bytes([5, 0, 5, 0, 0, 3, 4]) + b'host' + bytes([0, 80]) + segment(15, 4)),
    'socks_ipv6': proxy(0, 5, bytes([5, 0, 5, 0, 0, 4]) + bytes(16) + bytes([0, 80]) + segment(11, 5)),
    'socks_refused': proxy(0, 0, bytes([5, 0xFF])),
    'socks_auth_refused': proxy(2, 0, bytes([5, 2, 1, 1])),
    'socks_connect_refused': proxy(0, 1, bytes([5, 0, 5, 5, 0, 1]) + bytes(6)),
    'socks_fault': proxy(3 << 2, 0, bytes([5, 0]) + CONNECT_OK),
    'http_ok': proxy(1, 0, HTTP_OK + segment(25, 6)),
    'http_ok_split': proxy(3, 11, b'HTTP/1.0 200 OK\r\nProxy-agent: x\r\n\r\n' + segment(10, 7)),
    'http_lf': proxy(1, 2, b'HTTP/1.1 200 OK\nVia: y\n\n'),
    'http_407': proxy(1, 0, b'HTTP/1.1 407 Proxy Authentication Required\r\n\r\n'),
    'http_wrapping_status': proxy(1, 0, b'HTTP/1.1 4294967496 OK\r\n\r\n'),
    'http_no_reason': proxy(1, 4, b'HTTP/1.1 200\r\n\r\n' + segment(10, 8)),
    'http_long': proxy(1, 13, b'HTTP/1.1 200 OK\r\n' + b'X-Pad: ' + b'a' * 600 + b'\r\n\r\n'),
    'http_fault': proxy(1 | 2 << 2, 0, HTTP_OK),
}

CRYPT = {
    'genuine': crypt(1, 0, KEY, segment(40, 1)),
    'genuine_split': crypt(1, 7, KEY, segment(30, 2) + segment(10, 3)),
    'genuine_extra1': crypt(1 | 1 << 1, 3, KEY, segment(12, 4)),
    'genuine_extra4096': crypt(1 | 2 << 1, 0, KEY, segment(12, 5)),
    'genuine_too_long': crypt(1 | 3 << 1, 0, KEY, segment(12, 6)),
    'genuine_wrong_uri': crypt(1 | 8, 0, KEY),
    'short_reply': crypt(0, 0, stream=struct.pack('<IIHH', 27, 0x22, 200, 15) + bytes(15)),
    'garbage_reply': crypt(0, 5, stream=struct.pack('<IIHH', 76, 0x22, 200, 64) + bytes(range(64))),
    'genuine_fault': crypt(1 | 2 << 4, 0, KEY, segment(20, 7)),
}


def write(name, seeds):
    out = os.path.join(HERE, 'corpus', name)
    os.makedirs(out, exist_ok=True)
    for seed_name, data in seeds.items():
        with open(os.path.join(out, seed_name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    write('proxy', PROXY)
    write('crypt', CRYPT)
