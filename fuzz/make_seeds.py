#!/usr/bin/env python3
"""Writes the seed corpus of segment_fuzzer into fuzz/corpus/segment.

Input layout (see segment_fuzzer.cpp): one byte with the number of chunk codes
(low 5 bits) and the fault period (high 3 bits), the chunk codes, the stream.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def segment(length, seed):
    body = bytes((seed + i * 7) & 0xFF for i in range(length - 10))
    return struct.pack('<IIH', length, 0x1000 + seed, 200) + body


def seed_input(codes, stream, fault_period=0):
    assert len(codes) < 32 and fault_period < 8
    return bytes([len(codes) | fault_period << 5]) + bytes(codes) + stream


SEEDS = {
    # one receive holding two segments
    'two_in_one': seed_input([], segment(10, 1) + segment(12, 2)),
    # length field spread over blocks of 1, 1 and 20 bytes
    'field_1_1_20': seed_input([0, 0, 19], segment(22, 3)),
    # every byte its own receive
    'bytewise': seed_input([0], segment(12, 4) + segment(10, 5) + segment(15, 6)),
    # a segment over three receives, the next one's front behind it
    'three_blocks_tail': seed_input([14], segment(40, 7) + segment(30, 8)[:7]),
    # a good segment, then a length field of 9
    'good_then_bad': seed_input([], segment(10, 9) + struct.pack('<I', 9) + bytes(10)),
    # a length field above the maximum, split over receives
    'too_long_split': seed_input([1, 0, 30], struct.pack('<I', 0x800001) + bytes(30)),
    # mixed receive sizes over segments of mixed lengths
    'mixed': seed_input([2, 200, 9, 0xF2, 0, 63],
                        b''.join(segment(n, n & 0xFF) for n in (10, 33, 300, 11, 1200, 64, 10))),
    # every second cut fails to allocate
    'faults': seed_input([4, 40], b''.join(segment(n, 1) for n in (10, 20, 30, 40, 50, 12)), 2),
    # a larger segment in large receives, then a partial one
    'large': seed_input([0xF4, 0xF8], segment(6000, 3) + segment(500, 4)[:100]),
    # a large segment and the front of the next in one receive
    'large_one_receive': seed_input([], segment(6000, 5) + segment(100, 6)[:50]),
    # a segment of 1 MiB announced, then sent a byte per receive
    'announced_bytewise': seed_input([0], segment(0x100000, 7)[:3000]),
    # a segment of 70,000 bytes announced behind a whole one, in mixed receives
    'announced_mixed': seed_input([0, 2, 0xF1, 100], segment(20, 8) + segment(70000, 9)[:5000]),
    # small segments one per receive, as a message queue gets them
    'small_each_alone': seed_input([19], segment(20, 10) * 50),
}

if __name__ == '__main__':
    out = os.path.join(HERE, 'corpus', 'segment')
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)
