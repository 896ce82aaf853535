#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora into fuzz/corpus/<target>/."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def container(lip, xwm, version=1, lip_field=None):
    size = len(lip) if lip_field is None else lip_field
    return b"FUZE" + struct.pack("<II", version, size) + lip + xwm


def layout_input(fuz, xwm, lip=b""):
    return struct.pack("<HH", len(fuz), len(xwm)) + fuz + xwm + lip


def header_input(fuz, xwm, lip_size):
    """The container layout target's input: lengths, a lip length to build a
    header for, the container and the xwm file."""
    return struct.pack("<HHH", len(fuz), len(xwm), lip_size) + fuz + xwm


def riff(n):
    return b"RIFF" + bytes((i * 7) & 0xFF for i in range(n - 4))


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    lip = bytes(range(40))
    whole = container(lip, riff(30))
    write("container_layout", {
        "with_lip": header_input(whole, riff(20), len(lip)),
        "no_lip": header_input(container(b"", riff(30)), riff(9), 0),
        "version_2": header_input(container(lip, riff(12), version=2), riff(8),
                                  300),
        "lip_fills_rest": header_input(container(lip, b""), riff(4), 0xFFFF),
        "truncated_header": header_input(whole[:11], riff(8), 1),
        "truncated_lip": header_input(whole[:30], riff(8), 0x100),
        "large_lip_length": header_input(
            container(b"", riff(8), lip_field=0x00010010), riff(8), 0x10),
        "huge_lip_length": header_input(
            container(b"", riff(8), lip_field=0xFFFFFFFF), riff(8), 0xFFFE),
        "signature_only": header_input(b"FUZE", b"RIF", 12),
    })
    # Command byte: bit 0 insert, bit 1 /l, bit 2 no lip file, bit 3 no
    # xwm file, bit 4 no container.
    def run_input(command, fuz, xwm=b"", lip=b""):
        return bytes([command]) + layout_input(fuz, xwm, lip)

    write("whole_run", {
        "extract": run_input(0, whole),
        "extract_lip": run_input(2, whole),
        "extract_empty_audio": run_input(2, container(lip, b"")),
        "extract_cut": run_input(0, whole[:30]),
        "replace": run_input(1, whole, riff(50)),
        "replace_not_riff": run_input(1, whole, b"RIFX" + riff(8)),
        "replace_missing_xwm": run_input(9, whole),
        "rebuild": run_input(3, whole, riff(50), lip),
        "rebuild_no_lip": run_input(7, whole, riff(50)),
        "rebuild_empty_lip": run_input(3, whole, riff(50), b""),
        "rebuild_empty_audio": run_input(3, whole, b"", lip),
        "not_fuze": run_input(1, b"FUZX" + whole[4:], riff(20)),
        "extract_no_container": run_input(16 | 2, b""),
        "replace_no_container": run_input(16 | 1, b"", riff(20)),
        "rebuild_no_container": run_input(16 | 3, b"", riff(50), lip),
        "rebuild_no_container_no_lip": run_input(16 | 7, b"", riff(50)),
    })
    write("command_line", {
        "extract": b"-e\0voice.fuz",
        "extract_lip": b"-e\0voice.fuz\0/l",
        "extract_extra": b"-e\0voice.fuz\0a\0b",
        "insert": b"-i\0voice.fuz\0new.xwm",
        "insert_lip": b"-i\0voice.fuz\0new.xwm\0/l",
        "three_chars": b"-ex\0voice.fuz\0/lx",
        "short_name": b"-e\0a.f",
        "long_option": b"-i\0voice.fuz\0new.xwm\0/long",
        "insert_short_name": b"-i\0v\0new.xwm",
        "insert_short_name_lip": b"-i\0v\0new.xwm\0/l",
        "control_bytes": b"-e\0a\nb\x7f\0/l\t",
        "utf8_name": "-e\0\u0451\u0436\u0451\u0436".encode() + b"\0/l",
        "broken_utf8_name": b"-e\0\xd0\xe2\x82\xed\xa0\x80",
        "no_arguments": b"",
    })


if __name__ == "__main__":
    main()
