#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target: fuzz/corpus/<target>/<name>.

Each target gets a few well-formed inputs, so that a short fuzz run (CI's) starts
past the header checks and size checks and reaches the code behind them. The
seeds are copied from the test fixtures (tests/data, station/resources) or built
with the layouts the tests build their inputs with (tests/station/station_peer.h,
unit_tester.h, calc_a_fixture.py, tests/common/net_test_util.h, ...).

Run from anywhere: `python3 scripts/make-fuzz-corpus.py`. It rewrites the seeds it
makes and leaves every other file in a target's folder alone (seeds added by hand,
such as a found input kept as a regression case). The output is the same on every run.
"""

import io
import math
import os
import struct
import sys
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")

written = []


def seed(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
    written.append((target, name, len(data)))


def fixture(*parts):
    with open(os.path.join(ROOT, *parts), "rb") as f:
        return f.read()


# ---------------------------------------------------------------- shared builders

def serial(code="Q2A5", head="ABC", tail="JKL"):
    # A serial number of the test format: date fields valid, configuration code `code`.
    return head + "7234" + "WXYZ" + code + tail


def tscr(cell, cell_id, sn, size=240):
    # A "tscr" payload: cell, cell id, tester software and hardware, serial number, light
    # source, spectrometer, test mode, then the geometry (absent from the 232-byte form).
    return struct.pack("<32sB32s32s64s32s32s7sff", cell.encode(), cell_id, b"TSW-3.2", b"THW-B1", sn.encode(),
                       b"LS-0042", b"SPM-0007", b"IQC", 3.5, 42.0)[:size]


def atst(points, samples=40):
    # An "atst" payload (also the stored "_atst.bin"): smooth spectra over 399..1101 nm.
    out = bytearray([points])
    for k in range(1, points + 1):
        out += struct.pack("<BIfff", k, samples, 1.5, -2.0, 0.25)
        for i in range(samples):
            wl = 399.0 + 702.0 * i / (samples - 1)
            dark = 100.0
            lamp = 1000.0 + 40000.0 * math.exp(-((wl - 700.0) / 250.0) ** 2)
            t = (70.0 + 3.0 * k + 2.0 * math.sin(wl / 80.0)) / 100.0
            out += struct.pack("<ffff", wl, dark, dark + lamp, dark + lamp * t)
    return bytes(out)


def disk(w, h, inside=200, outside=20, radius=None):
    # A bright round aperture on a dark field, row by row.
    cx, cy = (w - 1) / 2.0, (h - 1) / 2.0
    r = radius if radius is not None else min(w, h) / 3.0
    return bytes(inside if (x - cx) ** 2 + (y - cy) ** 2 <= r * r else outside
                 for y in range(h) for x in range(w))


def unif_single(w, h, pixels):
    # A single-image "unif" payload: the 21-byte head, then w x h grey pixels.
    return struct.pack("<HHBIfff", w, h, 0, w * h, 1.0, 2.0, 3.0) + pixels


def unif_four(w, h, ratio_pct=5):
    # The four-image form (dark, white, dark, measured), as calc_a_fixture.py sends it.
    n = w * h
    head = struct.pack("<HHBIHHfff", w, h, 1, 4 * n, 35, 35, 550.0, 20.0, 200.0)
    return head + bytes([10]) * n + bytes([110]) * n + bytes([10]) * n + bytes([10 + ratio_pct]) * n


def bmp8(w, h, pixels):
    # An 8-bit grey BMP with a 256-entry palette, rows bottom-up and padded to 4 bytes.
    stride = (w + 3) & ~3
    body = bytearray()
    for y in range(h - 1, -1, -1):
        row = pixels[y * w:(y + 1) * w]
        body += row + bytes(stride - w)
    palette = b"".join(bytes([i, i, i, 0]) for i in range(256))
    offset = 14 + 40 + len(palette)
    head = struct.pack("<2sIHHI", b"BM", offset + len(body), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 8, 0, len(body), 2835, 2835, 256, 0)
    return head + info + palette + bytes(body)


def framed(head, payload):
    # A packet of either protocol: its header and header checksum, then the payload and its checksum.
    b = bytearray(head)
    b.append(~sum(b) & 0xFF)
    if payload:
        b += payload
        b.append(~sum(payload) & 0xFF)
    return bytes(b)


def ntcp(ctrl, seqn, payload=b"", errc=0):
    # NTCP: preamble "PCTN", error, control, length (the payload's checksum included), sequence.
    return framed(struct.pack("<IHIIB", 0x4E544350, errc, ctrl, len(payload) + 1 if payload else 0, seqn), payload)


def four_cc(s):
    return (ord(s[0]) << 24) | (ord(s[1]) << 16) | (ord(s[2]) << 8) | ord(s[3])


def ztcp(control, seq, payload=b"", error=0):
    # ZTCP: "PCTZ", version 1, error, control, length (without the checksum), sequence.
    return framed(b"PCTZ" + bytes([1, error]) + struct.pack("<IIB", control, len(payload), seq), payload)


def crc16_modbus(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def ctcl_record(major, minor, cg_type, sn, size):
    # A repository record: magic "CtCl", version, type, serial number, tester, socket,
    # then five rows of transmittance codes (401 a row from 300 nm in version 3, 351
    # from 400 nm before), the weighted and 2-D tables, the a factor and the gray tile.
    rec = bytearray(8106)
    struct.pack_into("<IBBB", rec, 0, 0x4374436C, major, minor, cg_type)
    rec[7:7 + len(sn)] = sn.encode()
    rec[70:70 + 6] = b"CellT3"
    rec[85] = 2
    values, stride = (401, 802) if major == 3 else (351, 702)
    for r in range(5):
        for i in range(values):
            struct.pack_into("<H", rec, 86 + r * stride + 2 * i, 7000 + 10 * r + (i % 50))
    if major == 3:
        for i in range(401):
            struct.pack_into("<H", rec, 4096 + 2 * i, 7100 + (i % 30))
            struct.pack_into("<H", rec, 4898 + 2 * i, 7200 + (i % 20))
        struct.pack_into("<f5f", rec, 5700, 0.98, 1.0, 2.0, 3.0, 4.0, 5.0)
    struct.pack_into("<H", rec, 8104, crc16_modbus(rec[:8104]))
    return bytes(rec[:size])


def sprp(dev, records):
    # A light sensor's sweep packet: chip id registers, device id, record count and a
    # 32-byte rest of the head; each record a step, six figures, six counts and its points.
    pkt = bytes([0x78, 0x56, 0x34, 0x12, 0x9A, dev << 2, 0]) + struct.pack("<H", len(records)) + b"\xAA" * 32
    for step, fig3, counts, pts in records:
        pkt += struct.pack("<H6f6HI", step, 1.0, 2.0, fig3, 4.0, 5.0, 6.0, *counts, len(pts))
        for x, z in pts:
            pkt += struct.pack("<3f", x, x * 2.0, z)
    return pkt


def intel_hex(records):
    # Intel HEX text from (type, address, data) records, each with its checksum.
    lines = []
    for kind, address, data in records:
        body = bytes([len(data), address >> 8, address & 0xFF, kind]) + data
        lines.append(":" + body.hex().upper() + "%02X" % (-sum(body) & 0xFF))
    return "\n".join(lines) + "\n"


def wav(channels, samples, trailer=b""):
    buf = io.BytesIO()
    with wave.open(buf, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(struct.pack("<%dh" % len(samples), *samples))
    return buf.getvalue() + trailer


# ---------------------------------------------------------------- station and library targets

def station_targets():
    sn = serial()
    # "atst": the first byte picks colour (bit 0) and type (bits 1-2).
    seed("fuzz_atst_payload", "two_points_black", bytes([0x00]) + atst(2))
    seed("fuzz_atst_payload", "five_points_type2_white", bytes([0x05]) + atst(5, 24))
    seed("fuzz_atst_payload", "one_point_type1", bytes([0x02]) + atst(1))

    seed("fuzz_stored_atst", "atst_two_points.bin", atst(2))
    seed("fuzz_stored_atst", "unif_single.bin", unif_single(16, 8, disk(16, 8)))

    seed("fuzz_tscr", "full_240", tscr("CellT", 3, sn))
    seed("fuzz_tscr", "no_geometry_232", tscr("CellU", 7, serial("Y1B2"), 232))
    seed("fuzz_tscr", "other_cell_240", tscr("cell07", 12, "ABC7234WXYZQ2A5001"))

    seed("fuzz_cg_sn", "type2", sn)
    seed("fuzz_cg_sn", "type1", serial("Y1B2"))
    seed("fuzz_cg_sn", "type0_week53", serial("Y0A1").replace("7234", "7534"))

    seed("fuzz_unif_payload", "single_32x24", unif_single(32, 24, disk(32, 24)))
    seed("fuzz_unif_payload", "single_odd_width_30x20", unif_single(30, 20, disk(30, 20)))
    seed("fuzz_unif_payload", "four_images_16x6", unif_four(16, 6))

    # The first byte of a pixel input: filter constant (bits 0-1), scaled base (bit 2),
    # high-pass source (bit 3), round aperture (bit 4); bit 7 reads a BMP file instead.
    def image_input(mode, w, h, pixels, scale=(96, 64), r=3, wnd=5):
        return bytes([mode, w - 1, scale[0], scale[1], r, wnd]) + pixels
    seed("fuzz_velora_image", "disk_32x24", image_input(0x00, 32, 24, disk(32, 24)))
    seed("fuzz_velora_image", "round_scaled_24x24", image_input(0x1D, 24, 24, disk(24, 24, radius=9)))
    seed("fuzz_velora_image", "bmp_16x12", bytes([0x80]) + bmp8(16, 12, disk(16, 12)))

    seed("fuzz_bmp_read", "pillow_grey_8x3.bmp", fixture("tests", "data", "pillow_grey_8x3.bmp"))
    seed("fuzz_bmp_read", "disk_13x7.bmp", bmp8(13, 7, disk(13, 7)))

    for name in ("pillow_grey16_5x4.tif", "tiffcp_strips_5x4.tif", "tiffcp_two_dirs.tif"):
        seed("fuzz_tiff_read", name, fixture("tests", "data", name))

    seed("fuzz_ctcl_record", "v3_1_record.bin", ctcl_record(3, 1, 2, sn, 8106))
    seed("fuzz_ctcl_record", "v2_0_record.bin", ctcl_record(2, 0, 0, serial("Y0A1"), 3598))

    seed("fuzz_sprp_packet", "six_channels", sprp(54, [
        (100, 450.0, (10, 20, 30, 40, 50, 60), [(400, 9), (440, 1), (450, 3), (470, 2), (481, 100)]),
        (101, 450.0, (20, 40, 60, 80, 100, 120), [(430, 2), (450, 4), (480, 2)]),
    ]))
    seed("fuzz_sprp_packet", "four_channels", sprp(35, [(102, 455.0, (5, 5, 5, 5, 5, 5), [(455, 1)])]))

    for name in ("CorvaneSPRP.csv", "WhiteCGCorrectionFactor.csv", "VCRE_LS5100.bin"):
        seed("fuzz_velora_refdata", name, fixture("tests", "data", "refdata", name))

    head = ("Lumbrel,version=1.00.00,\n"
            "SerialNumber,Test Pass/Fail Status,errCode,errStr,TesterID,config,timeStamp,StartTime,EndTime,TestTime,"
            "Failing Items,T::volt,T::free,T::temp,T::note,Lot::id,\n"
            "Upper Limit ----->,,,,,,,,,,,5,nan,10,,ATTR,\n"
            "Lower Limit ----->,,,,,,,,,,,1,nan,2,,ATTR,\n"
            "Measurement Unit ----->,,,,,,,,,sec,,V,,C,,,\n")

    def row(sn_, status, volt, free, temp, lot):
        return (sn_ + "," + status + ",0,,ST-01,cfgA,800000000.000000,2026-01-01 10:00:00,2026-01-01 10:00:05,"
                "5.000,," + volt + "," + free + "," + temp + ",text," + lot + ",\n")
    unit = head + row("SN1", "PASS", "3", "1", "4", "L1")
    # The conversion options come from the input's size; both seeds take the common ones.
    seed("fuzz_station_csv_plist", "unit_pass.csv", unit)
    seed("fuzz_station_csv_plist", "two_units.csv", head + row("SN1", "PASS", "3", "1e9", "4", "L") +
         row("SN2", "FAIL", "nan", "nan", "11", ""))
    seed("fuzz_station_csv_plist", "summary_golden.csv", fixture("tests", "data", "fw_summary_golden.csv"))

    seed("fuzz_csv_read", "summary_golden.csv", fixture("tests", "data", "fw_summary_golden.csv"))
    seed("fuzz_csv_read", "test_limits.csv", fixture("tests", "data", "fw_test_limits.csv"))
    seed("fuzz_csv_read", "station_units.csv", head + row("SN1", "PASS", "3", "1", "4", "L1") +
         row("SN2", "FAIL", "7", "2", "11", "L2"))

    seed("fuzz_test_script", "station_script.zqs", fixture("station", "resources", "testScript_CG.zqs"))

    # NTCP: the first four bytes name the waiting request's control code; then what the peer sends.
    ctrl = 0x61626364
    seed("fuzz_ntcp_receive", "reply", struct.pack("<I", ctrl) + ntcp(ctrl, 1, b"ok"))
    seed("fuzz_ntcp_receive", "setup_then_reply", struct.pack("<I", four_cc("atst")) +
         ntcp(four_cc("tscr"), 1, tscr("CellT", 3, sn)) + ntcp(four_cc("atst"), 2, b"\x00", errc=0))
    seed("fuzz_ntcp_receive", "response_code", struct.pack("<I", ctrl) + ntcp(four_cc("rsps"), 1, b"", errc=7))

    # Intel HEX: the first byte is the image's capacity.
    image = intel_hex([(0, 0x0000, bytes(range(16))), (0, 0x0010, bytes(range(16, 32))), (1, 0, b"")])
    extended = intel_hex([(4, 0, b"\x00\x00"), (0, 0x0040, b"\xDE\xAD\xBE\xEF"), (1, 0, b"")])
    for target in ("fuzz_intelhex", "fuzz_zelk_hex"):
        seed(target, "two_lines", bytes([64]) + image.encode())
        seed(target, "extended_address", bytes([80]) + extended.encode())

    # The load cell's capture: a first line, then readings; the first byte is the capacity.
    def reading(v):
        return "%+013.4f lb\r\n" % v
    seed("fuzz_loadcell_capture", "three_readings", bytes([8]) + ("x\r\n" + reading(1.5) + reading(2.5) +
                                                                  reading(-3.5)).encode())
    seed("fuzz_loadcell_capture", "capacity_two", bytes([2]) + ("x\r\n" + reading(1.5) + reading(2.5) +
                                                                "+3.5").encode())

    # The laser sensor's replies to start, stop, the count query and the data query.
    def laser_reply(code, length, tail=b""):
        b = bytearray([length & 0xFF, length >> 8, 0x07, code, 0, 0, 0, 0])
        b += bytes((20 if length == 0xFFFF else length) - len(b))
        return bytes(b) + tail
    status = bytearray(laser_reply(0x2B, 60))
    status[12:16] = struct.pack("<I", 3)
    values = struct.pack("<3I", 1000, 2000, 3000)
    seed("fuzz_laser_stream", "start_stop_three_values", laser_reply(0x27, 8) + laser_reply(0x29, 8) +
         bytes(status) + bytes(status) + laser_reply(0x25, 0xFFFF, values))
    seed("fuzz_laser_stream", "start_stop_only", laser_reply(0x27, 8) + laser_reply(0x29, 8))

    # USB configuration descriptors: a CDC adapter's, and one with two interfaces.
    cdc = bytearray([9, 2, 0, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 2, 2, 1, 0, 7, 5, 0x81, 3, 8, 0, 10])
    cdc[2] = len(cdc)
    seed("fuzz_usb_descriptors", "cdc", bytes(cdc))
    two = bytearray([9, 2, 0, 0, 2, 1, 0, 0x80, 50,
                     9, 4, 0, 0, 1, 2, 2, 1, 0, 7, 5, 0x83, 3, 16, 0, 10,
                     9, 4, 1, 0, 2, 10, 0, 0, 0, 7, 5, 0x02, 2, 64, 0, 0, 7, 5, 0x81, 2, 64, 0, 0])
    two[2] = len(two)
    seed("fuzz_usb_descriptors", "cdc_two_interfaces", bytes(two))


# ---------------------------------------------------------------- the statistics tool and its framework

def tool_targets():
    station_log = ("CG Test,version=1.2.3,\n"
                   "SerialNumber,TesterID,config,timeStamp,errCode,Volt,Note,Count\n"
                   "Upper Limit ----->,,,,,2.5,,10\n"
                   "Lower Limit ----->,,,,,1.5,,-0.000000\n"
                   "Measurement Unit ----->,,,,,V,,pcs\n"
                   "SN1,CELL_1,cfgA,100,0,2.0,ok,3\n"
                   "SN2,CELL_2,cfgB,101,0,2.1,NA,4\n"
                   "SN1,CELL_1,cfgA,102,0,2.2,x,NA\n"
                   "sn1,cell_1,cfgA,100,0,9.9,dup,5\n"
                   "SN3,CELL_1,cfgB,99,1,nan,,6\n")
    seed("fuzz_morvell_csv", "station_log.csv", station_log)
    seed("fuzz_morvell_csv", "grr_log.csv",
         "SerialNumber,TesterID,V\nUpper Limit----->,,2\nLower Limit----->,,0\n"
         "SN1,GOLD,1.00\nSN1,GOLD,1.02\nSN1,GOLD,0.98\nSN1,T1,1.05\nSN1,T1,1.07\nSN1,T1,1.03\n")
    seed("fuzz_morvell_csv", "station_id_groups.csv",
         "SerialNumber,Station ID,TesterID,V\nUpper Limit----->,,,2\n"
         "A,GOLD,X,1\nB,GOLD,Y,1\nA,S2,X,1\nB,S2,Y,1\n")
    # Files a factory has: a spreadsheet's byte-order mark, a row still being written,
    # a file ended without its last line end, one line far wider than the rest, a title
    # given twice, criteria typed by hand.
    plain_log = ("SerialNumber,TesterID,config,timeStamp,VBAT,IBAT\nUpper Limit----->,,,,5,2\n"
                 "Lower Limit----->,,,,1,0\n"
                 + "".join("SN%03d,T%d,EVT,%d,3.%d,1.5\n" % (i, 1 + i % 2, 100 + i, i) for i in range(6)))
    seed("fuzz_morvell_csv", "bom.csv", b"\xef\xbb\xbf" + plain_log.encode())
    seed("fuzz_morvell_csv", "unfinished_row.csv", plain_log + "SN777,T2,EV")
    seed("fuzz_morvell_csv", "whole_last_row.csv", plain_log.rstrip("\n"))
    seed("fuzz_morvell_csv", "wide_line.csv", plain_log + "SN999,T1,EVT,1," + "," * 1000 + "1\n")
    seed("fuzz_morvell_csv", "repeated_title.csv",
         "SerialNumber,TesterID,VBAT,VBAT\nUpper Limit----->,,5,6\nSN1,T1,1.5,2.5\nSN2,T2,1.6,2.6\n")
    seed("fuzz_morvell_csv", "bom_crlf_criteria.csv",
         b"\xef\xbb\xbfGrrConfig,VBAT\r\nGRR Stdev----->,3\r\nGRR Limit----->,0.5")
    # Two files to merge, split at the target's "--merge--" line: logs whose titles
    # part in order, a repeated title, a byte-order mark, a file that does not load.
    split = "--merge--\n"
    later_log = ("SerialNumber,TesterID,VBAT,config,TEMP,timeStamp\nUpper Limit----->,,5,,40,\n"
                 "Unit----->,,V,,C,\nSN100,T1,3.9,DVT,25,200\nSN101,T3,4.0,DVT,26,201\nSN001,T2,4.1,EVT,27,202\n")
    seed("fuzz_morvell_csv", "merge_logs.csv", plain_log + split + later_log)
    seed("fuzz_morvell_csv", "merge_repeated_title.csv",
         "SerialNumber,TesterID,VBAT,VBAT\nUpper Limit----->,,5,6\nSN1,T1,1.5,2.5\nSN2,T1,1.6,2.6\n" + split
         + "SerialNumber,VBAT,TesterID,VBAT\nUpper Limit----->,5,,7\nSN3,3.5,T2,9.9\n")
    seed("fuzz_morvell_csv", "merge_bom_unfinished.csv",
         b"\xef\xbb\xbf" + plain_log.encode() + split.encode() + (later_log + "SN102,T1,3.").encode())
    seed("fuzz_morvell_csv", "merge_one_refused.csv", "garbage\n" + split + later_log)

    written_log = ("Station,Version:1.2,\n"
                   "SerialNumber,overallResult,errCode,errString,startTime,stopTime,timeStamp,testTime,TesterID,"
                   "Fixture,vbat,\n"
                   "Upper Limit----->,,0,,,,,,NA,ATTRB,4.200000,\n"
                   "Lower Limit----->,,0,,,,,,NA,ATTRB,3.000000,\n")
    unit_line = "SN001,PASS,0,,2026-12-11 09:00:00,2026-12-11 09:01:00,123.457,60.500,T7,F;1,3.700000,\n"
    seed("fuzz_zelk_csv_to_plist", "written_log.csv", written_log + unit_line + unit_line.replace("SN001", "SN002"))
    seed("fuzz_zelk_csv_to_plist", "hand_limits.csv",
         "S,Version: 2.0,\n"
         "SerialNumber,overallResult,startTime,stopTime,timeStamp,testTime,a,b,c,d,e,f,g,\n"
         "U,,,,,,NA,na,2,NA,x,1,1e1,\n"
         "L,,,,,,1,NA,1,NA,0,NA,0,\n"
         "SN,PASS,s,t,1.000,2.000,0.5,7,1.5,3,1,abc,10,\n")

    seed("fuzz_morvell_wave", "mono_trailer.wav",
         wav(1, [0, -32768, 0, 12345, -1, 2000, -2000, 32767], bytes(8) + struct.pack("<f", 0.5) + b"mono trailer\0"))
    seed("fuzz_morvell_wave", "stereo.wav", wav(2, [100, -100, 2000, -2000, 32767, -32768, 5, 6]))

    # The framework's readers: the first byte, modulo 3, picks the reader.
    seed("fuzz_zelk_files", "spec_lines", b"\x00" + (
        "spec_title,lower_limit,upper_limit,\n"
        "a,1,5,\nb,-3,3,\nc,0x10,255,\nd,na,NA,\r\ne,0,4000000000,\nf,-7,7,\ni,1.5,2.5,\nk,,,\n").encode())
    # A table of the harness's eleven entries (types u8 .. text in order): start time and
    # text, count, then per entry type, reserved, lower, upper, value and text, then the error.
    no_value = -1.7e-300
    table = bytearray(struct.pack("<q", 1765443600)) + b"2025-12-11 09:00:00".ljust(32, b"\0")
    table += struct.pack("<H", 11)
    for kind in range(11):
        text = b"unit-7" if kind == 10 else b""
        table += struct.pack("<iiddd", kind, 0, 0.0 if kind < 10 else no_value, 10.0 if kind < 10 else no_value,
                             float(kind)) + text.ljust(256, b"\0")
    table += struct.pack("<i", 7) + b"bad".ljust(256, b"\0")
    seed("fuzz_zelk_files", "spec_table", b"\x01" + bytes(table))
    seed("fuzz_zelk_files", "test_script", b"\x02" + (
        "[Project_Name] Demo #the project\n"
        "[Station_Name]\tST-1\n"
        "[LogsFolder_DUT] /logs/dut//remote\n"
        "[LogsFolder_VESK] /logs/host\n"
        "[StatFolder_VESK] /stat\n"
        "[Test Version] 1.2.3\n"
        "[Setup_Begin]\nsetup one\n[Setup_End]\n"
        "[Test_Begin]\nrun a [timeout=5000]\n\n// a comment\nrun b # note\n[Test_End]\n"
        "[Result_Begin]\n[Result_End]\n[OnPass_Begin]\n[OnPass_End]\n"
        "[OnFail_Begin]\n[OnFail_End]\n[OnOrchelPass_Begin]\n[OnOrchelPass_End]\n").encode())

    rspn = four_cc("rsps")
    seed("fuzz_zelk_ztcp", "response", ztcp(rspn, 1, b"ok"))
    seed("fuzz_zelk_ztcp", "command_then_response", ztcp(four_cc("runc"), 0, b"echo hi") + ztcp(rspn, 1, b"hi", 0))
    seed("fuzz_zelk_ztcp", "error_response", ztcp(rspn, 1, b"", 22))


def main():
    station_targets()
    tool_targets()
    # Every fuzz target has seeds, and no folder is left for a target that is gone.
    targets = sorted(f[:-4] for f in os.listdir(os.path.join(ROOT, "fuzz")) if f.startswith("fuzz_") and f.endswith(".cpp"))
    seeded = sorted({t for t, _, _ in written})
    missing = [t for t in targets if t not in seeded]
    stray = [t for t in seeded if t not in targets]
    if missing or stray:
        sys.exit("make-fuzz-corpus: targets without seeds %s, seeds without a target %s" % (missing, stray))
    total = sum(n for _, _, n in written)
    print("make-fuzz-corpus: %d seeds for %d targets, %d bytes, in %s" % (len(written), len(seeded), total,
                                                                           os.path.relpath(CORPUS, ROOT)))


if __name__ == "__main__":
    main()
