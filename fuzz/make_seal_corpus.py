#!/usr/bin/env python3
"""Writes the seed inputs of sealed_envelope_fuzzer into corpus/sealed_envelope/.

Each input is a sequence of [selector][length, 2 bytes little-endian][bytes]. Selector bit 0: the
datagram comes from 10.0.0.6 instead of 10.0.0.5; bit 1: the fuzzer seals the bytes itself; bit 2:
then changes the sealed byte the next input byte points at; the high bits move the clock in
seconds. The sealed seeds are sealed here with the fuzzer's first key (00 01 .. 1f) at its clock.
Needs python3-cryptography.
"""
import hashlib
import os

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "sealed_envelope")
KEY = bytes(range(32))
START = 1_800_000_000_000_000


def crypt(text: bytes) -> bytes:
    return bytes(c ^ ((i + 1) & 0xFF) for i, c in enumerate(text))


def seal(classic: bytes, sender=(10, 0, 0, 5), stamp=START, nonce=bytes(12), key=KEY) -> bytes:
    header = (b"VS\x01" + hashlib.sha256(key).digest()[:4] + bytes(sender) + stamp.to_bytes(8, "big") + nonce)
    return header + AESGCM(key).encrypt(nonce, classic, header)


def entry(selector: int, data: bytes) -> bytes:
    return bytes([selector, len(data) & 0xFF, len(data) >> 8]) + data


SEEDS = {
    "request": entry(0, seal(crypt(b"APP_REQ#"))),
    "change_twice": entry(0, seal(crypt(b"APP_INF#Calc|0|3"), stamp=START + 1)) * 2,
    "answer_from_elsewhere": entry(1, seal(crypt(b"APP_RES#Calc|0|3#Edit|0|1"), stamp=START + 2)),
    "stale": entry(0x80, seal(crypt(b"APP_INF#Calc|0|4"), stamp=START + 3)),
    "other_key": entry(0, seal(crypt(b"APP_INF#Calc|0|9"), key=bytes(32))),
    "sealed_here": entry(2, crypt(b"APP_RES_SUMMARY#Calc|0|7")) + entry(2, crypt(b"APP_REQ_SUMMARY#")),
    "sealed_here_changed": entry(6, crypt(b"APP_INF#Edit|0|2")) + b"\x21",
    "cut": entry(0, seal(crypt(b"APP_INF#Calc|0|5"), stamp=START + 4)[:40]),
    "plain": entry(0, crypt(b"APP_INF#Calc|0|1")) + entry(0, b"DUMMY"),
}

os.makedirs(OUT, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
