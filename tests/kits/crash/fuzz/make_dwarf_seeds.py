#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_crash_dwarf (see DwarfUnwindFuzzer.cpp for the input layout):
a few small call-frame tables and expressions of the kinds compilers emit for x86-64. Run from
this folder; the seeds are committed, so the build never runs this."""
import os
import struct

REGISTERS = 17


def uleb(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def sleb(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        done = (value == 0 and not byte & 0x40) or (value == -1 and byte & 0x40)
        out.append(byte | (0 if done else 0x80))
        if done:
            return bytes(out)


def pad(record, align=8):
    while (len(record) + 4) % align:
        record += b"\x00"  # DW_CFA_nop
    return record


def cie(augmentation=b"zR", augmentation_data=b"\x1b", instructions=b"", version=1):
    body = struct.pack("<I", 0) + bytes([version]) + augmentation + b"\x00"
    body += uleb(1) + sleb(-8)
    body += bytes([16]) if version == 1 else uleb(16)
    if augmentation.startswith(b"z"):
        body += uleb(len(augmentation_data)) + augmentation_data
    # DW_CFA_def_cfa rsp+8; DW_CFA_offset rip at cfa-8
    body += b"\x0c\x07\x08\x90\x01" + instructions
    body = pad(body)
    return struct.pack("<I", len(body)) + body


def fde(at, cie_at, pc_begin, pc_range, instructions):
    """An FDE placed at offset at, pointing at the CIE at cie_at; pc values pcrel sdata4."""
    field = at + 4
    body = struct.pack("<I", field - cie_at)
    body += struct.pack("<i", pc_begin - (at + 8)) + struct.pack("<i", pc_range)
    body += uleb(0) + instructions
    body = pad(body)
    return struct.pack("<I", len(body)) + body


def header(mode, pc, registers, stack_length, fde_offset=0, flags=0):
    out = bytes([mode, flags]) + struct.pack("<HIQ", stack_length, fde_offset, pc)
    regs = list(registers) + [0] * (REGISTERS - len(registers))
    return out + b"".join(struct.pack("<Q", r) for r in regs)


# A function at 0x200 (past the data; the PC need not be readable): push rbp; mov rbp, rsp; ...
FUNCTION = 0x200
PROLOGUE = (b"\x41\x0e\x10\x86\x02"  # advance 1; def_cfa_offset 16; rbp at cfa-16
            b"\x43\x0d\x06")  # advance 3; def_cfa_register rbp
EXPRESSIONS = (b"\x41\x0a\x0e\x20"  # advance 1; remember_state; def_cfa_offset 32
               b"\x10\x03\x02\x77\x08"  # rbx at the address breg7+8 computes
               b"\x16\x0c\x03\x76\x10\x06"  # r12 is the value *(rbp+16)
               b"\x41\x0b"  # advance 1; restore_state
               b"\x0f\x04\x77\x08\x06\x23"  # def_cfa_expression: *(rsp+8) + uleb
               )
# Stack words: saved rbp, return address, a few more, rsp at 0 and rbp at 16.
STACK = b"".join(struct.pack("<Q", v) for v in (0x10, 0x7000_1234, 0x7000_5678, 0x20, 0, 0))
REGS = [0, 0, 0, 0, 0, 0, 16, 0]


def table(instructions, augmentation=b"zR", augmentation_data=b"\x1b", version=1):
    """.eh_frame_hdr, then one CIE and one FDE; answers the unwind data and the FDE's offset."""
    hdr_size = 4 + 4 + 4 + 8
    cie_at = hdr_size
    c = cie(augmentation, augmentation_data, version=version)
    fde_at = cie_at + len(c)
    f = fde(fde_at, cie_at, FUNCTION, 0x40, instructions)
    hdr = bytes([1, 0x1B, 0x03, 0x3B])
    hdr += struct.pack("<i", cie_at - 4)  # eh_frame_ptr, pcrel from its field
    hdr += struct.pack("<I", 1)
    hdr += struct.pack("<ii", FUNCTION, fde_at)
    return hdr + c + f, fde_at


def write(name, data):
    os.makedirs("dwarf-seeds", exist_ok=True)
    with open(os.path.join("dwarf-seeds", name), "wb") as out:
        out.write(data)


def main():
    for name, instructions, extra in (
        ("prologue", PROLOGUE, {}),
        ("expressions", EXPRESSIONS, {}),
        ("signal-frame-v3", PROLOGUE, {"augmentation": b"zRS", "version": 3}),
        # Personality (indirect pcrel to the CIE itself) and an LSDA encoding.
        ("personality", PROLOGUE,
         {"augmentation": b"zPLR", "augmentation_data": b"\x9b\xf0\xff\xff\xff\x1b\x1b"}),
    ):
        unwind, fde_at = table(instructions, **extra)
        for mode, flags, pc in ((0, 0, FUNCTION + 5), (1, 1, FUNCTION + 6)):
            write(f"{name}-{mode}", header(mode, pc, REGS, len(STACK), fde_at, flags) + STACK
                  + unwind)
    for name, expression in (
        ("deref", b"\x77\x08\x06"),  # breg7 8; deref
        ("arithmetic", b"\x35\x08\x03\x22\x12\x16\x1c\x10\x80\x01\x1e\x14\x1a"),
        ("branch", b"\x30\x28\x03\x00\x2f\x02\x00\x31\x96\x94\x0c\x02\x94\x04"),
    ):
        unwind = uleb(len(expression)) + expression
        write(f"expression-{name}", header(2, 0, REGS, len(STACK)) + STACK + unwind)


if __name__ == "__main__":
    main()
