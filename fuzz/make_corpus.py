#!/usr/bin/env python3
"""Writes the seed inputs of census_datagram_fuzzer into corpus/census_datagram/.

Each input is a sequence of [selector][length, 2 bytes little-endian][datagram]. Senders (the
selector's low bits): 0 this machine (10.0.0.1), 1 and 2 peers, 3 a far peer; 4 is no sender but a
change of a local count, "name|count", as this machine's life list sees it. Every seed is written
twice: scrambled as on the wire, and as plain text with the selector's high bit set.
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "census_datagram")


def crypt(text: bytes) -> bytes:
    return bytes(c ^ ((i + 1) & 0xFF) for i, c in enumerate(text))


def entry(sender: int, text: bytes, scramble: bool = True) -> tuple:
    wire = crypt(text) if scramble and len(text) <= 255 else text
    plain = text if scramble else crypt(text) if len(text) <= 255 else text
    return (bytes([sender, len(wire) & 0xFF, len(wire) >> 8]) + wire,
            bytes([sender | 0x80, len(plain) & 0xFF, len(plain) >> 8]) + plain)


def local(text: bytes) -> tuple:
    change = bytes([4, len(text) & 0xFF, len(text) >> 8]) + text
    return (change, change)


SEEDS = {
    "local_counts": [
        local(b"Calc|2"), local(b"Mail|1"), entry(1, b"APP_RES#Calc|0|1#Edit|0|3"),
        entry(0, b"APP_RES#Calc|0|9#Mail|0|1"), entry(2, b"APP_REQ#"), local(b"calc|0"),
        entry(1, b"APP_RES_SUMMARY#Mail|0|0"), entry(1, b"APP_REQ#"),
    ],
    "hostile": [
        local(b"Calc|2"), entry(3, b"APP_INF#Calc|0|-2147483648"), entry(3, b"APP_RES#Calc|0|-1#Edit|0|2"),
        entry(3, b"APP_RES_SUMMARY#Calc|0|0#Edit|0|-4"), entry(1, b"APP_RES#Calc|0|5"), entry(1, b"APP_RES#Calc|0|0"),
    ],
    "bounds": [
        local(b"Own|1"),
        entry(1, b"APP_RES" + b"".join(b"#A%d|0|1" % i for i in range(10))),
        entry(2, b"APP_RES#A1|0|1#A2|0|1#A3|0|1#A4|0|1"), entry(3, b"APP_RES#A1|0|1#A2|0|1#Z|0|1"),
        entry(0, b"APP_RES#Own|0|1#A1|0|1"), local(b"A1|3"), entry(1, b"APP_REQ#"),
    ],
    "request_cycle": [
        entry(0, b"APP_INF#Calc|5|2"), entry(1, b"APP_RES#Calc|0|1#Edit|0|3"),
        entry(2, b"APP_REQ#"), entry(0, b"APP_RES#Calc|0|2"), entry(1, b"APP_RES#Calc|0|1#Edit|0|3"),
    ],
    "summary_then_counts": [
        entry(1, b"APP_RES_SUMMARY#Calc|0|9#Edit|0|-4"), entry(2, b"APP_RES#Calc|0|3"),
        entry(2, b"APP_RES#Calc|0|0"), entry(0, b"APP_REQ#"),
    ],
    "machine_down": [
        entry(1, b"APP_RES#Calc|0|2#Edit|0|1"), entry(2, b"APP_RES#Calc|0|1"),
        entry(1, b"APP_RES#Calc|0|0#Edit|0|0"),
    ],
    "overflow": [
        entry(1, b"APP_RES#Big|0|2147483647"), entry(2, b"APP_RES#Big|0|1"),
        entry(2, b"APP_RES#Big|0|-2147483648"), entry(1, b"APP_RES#Big|-2147483648|0"),
    ],
    "bad_fields": [
        entry(1, b"APP_RES#Paint|0|1#Calc|5|x#Mail|0|1"), entry(1, b"APP_RES#Calc|5|2#Edit|1"),
        entry(2, b"APP_RES#Calc|5|2|9"), entry(2, b"app_inf#calc|+5| 3"),
        entry(3, b"APP_INF#Calc|99999999999|1"), entry(3, b"APP_RES#|0|2"),
    ],
    "dropped": [
        entry(1, b"DUMMY", scramble=False), entry(1, b""), entry(2, b"APP_RES"),
        entry(2, b"APP_XYZ#Calc|0|2"), entry(2, b"APP_RES\0#Calc|0|2"), entry(3, b"x" * 300, scramble=False),
    ],
    "own_messages": [
        entry(0, b"APP_INF#Calc|5|3"), entry(0, b"APP_RES#Calc|5|3#CALC|0|4"), entry(0, b"APP_REQ_SUMMARY#"),
    ],
    "long_answers": [
        entry(0, b"APP_RES" + b"".join(b"#Application%03d|0|%d" % (i, i) for i in range(1, 12))),
        entry(0, b"APP_RES" + b"".join(b"#Application%03d|0|%d" % (i, i) for i in range(12, 23))),
        entry(0, b"APP_RES#" + b"L" * 230 + b"|0|7"),
        entry(1, b"APP_REQ#"),
    ],
}


def main() -> None:
    os.makedirs(OUT, exist_ok=True)
    for name, entries in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(b"".join(wire for wire, _ in entries))
        with open(os.path.join(OUT, name + "_plain"), "wb") as f:
            f.write(b"".join(plain for _, plain in entries))


if __name__ == "__main__":
    main()
