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
        "with_lip": layout_input(whole, riff(20), lip),
        "no_lip": layout_input(container(b"", riff(30)), riff(9)),
        "version_2": layout_input(container(lip, riff(12), version=2), riff(8)),
        "lip_fills_rest": layout_input(container(lip, b""), riff(4), lip),
        "truncated_header": layout_input(whole[:11], riff(8)),
        "truncated_lip": layout_input(whole[:30], riff(8)),
        "large_lip_length": layout_input(
            container(b"", riff(8), lip_field=0x00010010), riff(8)),
        "huge_lip_length": layout_input(
            container(b"", riff(8), lip_field=0xFFFFFFFF), riff(8)),
        "signature_only": layout_input(b"FUZE", b"RIF", bytes(300)),
    })
    # Command byte: bit 0 insert, bit 1 /l, bit 2 no lip file, bit 3 no
    # xwm file, bit 4 the same over a folder of two containers.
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
        "tree_extract": run_input(18, whole, b"", container(b"", riff(9))),
        "tree_replace": run_input(17, whole, riff(50), container(lip, riff(5))),
        "tree_rebuild": run_input(19, whole, riff(50), lip),
        "rebuild_empty_lip": run_input(3, whole, riff(50), b""),
        "rebuild_empty_audio": run_input(3, whole, b"", lip),
        "not_fuze": run_input(1, b"FUZX" + whole[4:], riff(20)),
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
    })


if __name__ == "__main__":
    main()
