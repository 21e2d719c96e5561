#!/usr/bin/env python3
"""Writes src/base/unicode_tables.{h,cc} from the Unicode Character Database.

The module answers its Unicode questions from these tables instead of a
system ICU, so that the wheel runs on any distribution and the answers do
not depend on which ICU the build machine has. One pinned version is read:
Debian's `unicode-data` package (Unicode 15.0), installed by
`make unicode-tables`. The output is committed; run this only to move to
another version of the data.

Layout: every code point maps to a small record (property bits, general
category, lowercase delta) through two stages, stage1[cp >> SHIFT] naming a
block and stage2[block * BLOCK + (cp & MASK)] the record. Equal blocks are
stored once, which folds the large unassigned and CJK stretches. The Age of
each code point is a separate sorted range list, read only when patterns are
compiled.

Usage: tools/gen_unicode_tables.py [UCD_DIR] (default /usr/share/unicode)
"""

import os
import sys

EXPECTED_VERSION = "15.0.0"
MAX_CP = 0x110000

# Order fixed: the C++ enum GeneralCategory lists the same names.
CATEGORIES = [
    "Cn",
    "Lu",
    "Ll",
    "Lt",
    "Lm",
    "Lo",
    "Mn",
    "Mc",
    "Me",
    "Nd",
    "Nl",
    "No",
    "Pc",
    "Pd",
    "Ps",
    "Pe",
    "Pi",
    "Pf",
    "Po",
    "Sm",
    "Sc",
    "Sk",
    "So",
    "Zs",
    "Zl",
    "Zp",
    "Cc",
    "Cf",
    "Cs",
    "Co",
]

# Bit order fixed: the C++ enum Property lists the same names.
PROPERTIES = [
    ("White_Space", "PropList.txt"),
    ("Uppercase", "DerivedCoreProperties.txt"),
    ("Lowercase", "DerivedCoreProperties.txt"),
    ("Alphabetic", "DerivedCoreProperties.txt"),
    ("Cased", "DerivedCoreProperties.txt"),
    ("Case_Ignorable", "DerivedCoreProperties.txt"),
    ("Emoji", "emoji/emoji-data.txt"),
    ("Join_Control", "PropList.txt"),
]
# Set where the full lowercase mapping is not the simple one (SpecialCasing).
SPECIAL_LOWERCASE_BIT = len(PROPERTIES)


def data_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def code_points(field):
    if ".." in field:
        first, last = field.split("..")
        return range(int(first, 16), int(last, 16) + 1)
    return range(int(field, 16), int(field, 16) + 1)


def check_version(ucd):
    with open(os.path.join(ucd, "DerivedAge.txt"), encoding="utf-8") as f:
        first = f.readline()
    if EXPECTED_VERSION not in first:
        sys.exit(
            f"gen_unicode_tables: expected Unicode {EXPECTED_VERSION} data, found {first.strip()!r}"
        )


def read_unicode_data(ucd):
    category = [0] * MAX_CP
    lower = list(range(MAX_CP))
    range_start = None
    for fields in data_lines(os.path.join(ucd, "UnicodeData.txt")):
        cp = int(fields[0], 16)
        cat = CATEGORIES.index(fields[2])
        if fields[1].endswith(", First>"):
            range_start = cp
            continue
        if fields[1].endswith(", Last>"):
            for c in range(range_start, cp + 1):
                category[c] = cat
            continue
        category[cp] = cat
        if fields[13]:
            lower[cp] = int(fields[13], 16)
    return category, lower


def read_properties(ucd):
    bits = [0] * MAX_CP
    for bit, (name, file) in enumerate(PROPERTIES):
        found = False
        for fields in data_lines(os.path.join(ucd, file)):
            if fields[1] == name:
                found = True
                for c in code_points(fields[0]):
                    bits[c] |= 1 << bit
        if not found:
            sys.exit(f"gen_unicode_tables: no {name} in {file}")
    return bits


def read_special_lowercase(ucd, lower):
    """Unconditional, language-independent full lowercase mappings that differ
    from the simple one. Final_Sigma, the only condition without a language,
    is implemented in code; the generator checks it stays the only one."""
    special = {}
    for fields in data_lines(os.path.join(ucd, "SpecialCasing.txt")):
        cp = int(fields[0], 16)
        mapping = [int(x, 16) for x in fields[1].split()]
        condition = fields[4] if len(fields) > 4 else ""
        if condition:
            language_free = all(not (t.islower() and len(t) == 2) for t in condition.split())
            if language_free and (cp, condition) != (0x03A3, "Final_Sigma"):
                sys.exit(f"gen_unicode_tables: unhandled condition {condition} for U+{cp:04X}")
            continue
        if mapping != [lower[cp]]:
            special[cp] = mapping
    return special


def read_age(ucd):
    ranges = []
    for fields in data_lines(os.path.join(ucd, "DerivedAge.txt")):
        major, minor = (int(x) for x in fields[1].split("."))
        r = code_points(fields[0])
        ranges.append((r.start, r.stop - 1, major, minor))
    ranges.sort()
    merged = []
    for first, last, major, minor in ranges:
        if merged and merged[-1][1] + 1 == first and merged[-1][2:] == (major, minor):
            merged[-1] = (merged[-1][0], last, major, minor)
        else:
            merged.append((first, last, major, minor))
    return merged


def utf8_length(cp):
    return 1 if cp < 0x80 else 2 if cp < 0x800 else 3 if cp < 0x10000 else 4


def check_lowercase_growth(lower, special):
    """lowercase() sizes its output for UTF-8 that grows by at most half."""
    for cp in range(MAX_CP):
        mapped = special.get(cp, [lower[cp]])
        if 2 * sum(utf8_length(m) for m in mapped) > 3 * utf8_length(cp):
            sys.exit(f"gen_unicode_tables: lowercasing U+{cp:04X} grows UTF-8 by more than half")


def build_stages(records_of_cp, shift):
    block = 1 << shift
    blocks = {}
    stage1 = []
    stage2 = []
    for start in range(0, MAX_CP, block):
        key = tuple(records_of_cp[start : start + block])
        index = blocks.get(key)
        if index is None:
            index = len(blocks)
            blocks[key] = index
            stage2.extend(key)
        stage1.append(index)
    return stage1, stage2


def c_type(values):
    top = max(values)
    if min(values) < 0:
        raise ValueError("negative table entry")
    return "std::uint8_t" if top < 256 else "std::uint16_t" if top < 65536 else "std::uint32_t"


def type_size(t):
    return {"std::uint8_t": 1, "std::uint16_t": 2, "std::uint32_t": 4}[t]


def format_array(values, per_line=16):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join(str(v) for v in values[i : i + per_line]) + ",")
    return "\n".join(lines)


HEADER = """\
// Generated by tools/gen_unicode_tables.py from the Unicode Character
// Database {version}; do not edit. base/unicode_data.h is the interface.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kest::base::unicode_tables {{

inline constexpr int UNICODE_MAJOR = {major};
inline constexpr int UNICODE_MINOR = {minor};

// One character record: property bits (Property in base/unicode_data.h),
// general category (GeneralCategory) and the simple lowercase mapping as the
// difference to the code point.
struct Record {{
  std::uint16_t properties;
  std::uint8_t category;
  std::int32_t lower_delta;
}};

inline constexpr int SHIFT = {shift};
inline constexpr char32_t MASK = (char32_t{{1}} << SHIFT) - 1;

extern const Record RECORDS[{n_records}];
extern const {stage1_type} STAGE1[{n_stage1}];
extern const {stage2_type} STAGE2[{n_stage2}];

// Full lowercase mappings longer than one code point (or otherwise not the
// simple mapping), sorted by code point; unused slots are 0.
struct SpecialLowercase {{
  char32_t code_point;
  char32_t mapping[3];
}};
extern const SpecialLowercase SPECIAL_LOWERCASE[{n_special}];

// The version each code point was assigned in, as sorted ranges; code
// points in no range are unassigned.
struct AgeRange {{
  char32_t first;
  char32_t last;
  std::uint8_t major;
  std::uint8_t minor;
}};
extern const AgeRange AGES[{n_ages}];

}}  // namespace kest::base::unicode_tables
"""


def main():
    ucd = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"
    out_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "base")
    check_version(ucd)
    major, minor, _ = (int(x) for x in EXPECTED_VERSION.split("."))

    category, lower = read_unicode_data(ucd)
    bits = read_properties(ucd)
    special = read_special_lowercase(ucd, lower)
    for cp in special:
        bits[cp] |= 1 << SPECIAL_LOWERCASE_BIT
    ages = read_age(ucd)
    check_lowercase_growth(lower, special)

    record_index = {}
    records = []
    per_cp = [0] * MAX_CP
    for cp in range(MAX_CP):
        rec = (bits[cp], category[cp], lower[cp] - cp)
        index = record_index.get(rec)
        if index is None:
            index = len(records)
            record_index[rec] = index
            records.append(rec)
        per_cp[cp] = index

    best = None
    for shift in range(4, 11):
        stage1, stage2 = build_stages(per_cp, shift)
        size = len(stage1) * type_size(c_type(stage1)) + len(stage2) * type_size(c_type(stage2))
        if best is None or size < best[0]:
            best = (size, shift, stage1, stage2)
    size, shift, stage1, stage2 = best

    header = HEADER.format(
        version=EXPECTED_VERSION,
        major=major,
        minor=minor,
        shift=shift,
        n_records=len(records),
        stage1_type=c_type(stage1),
        n_stage1=len(stage1),
        stage2_type=c_type(stage2),
        n_stage2=len(stage2),
        n_special=len(special),
        n_ages=len(ages),
    )

    body = [
        "// Generated by tools/gen_unicode_tables.py from the Unicode Character",
        f"// Database {EXPECTED_VERSION}; do not edit.",
        f"// {len(records)} records, stages of {len(stage1)} and {len(stage2)} entries "
        f"({size} bytes).",
        '#include "base/unicode_tables.h"',
        "",
        "namespace kest::base::unicode_tables {",
        "",
        f"const Record RECORDS[{len(records)}] = {{",
    ]
    for props, cat, delta in records:
        body.append(f"    {{{props}, {cat}, {delta}}},")
    body += [
        "};",
        "",
        f"const {c_type(stage1)} STAGE1[{len(stage1)}] = {{",
        format_array(stage1),
        "};",
        "",
        f"const {c_type(stage2)} STAGE2[{len(stage2)}] = {{",
        format_array(stage2),
        "};",
        "",
        f"const SpecialLowercase SPECIAL_LOWERCASE[{len(special)}] = {{",
    ]
    for cp in sorted(special):
        mapping = special[cp] + [0] * (3 - len(special[cp]))
        body.append("    {0x%04X, {%s}}," % (cp, ", ".join("0x%04X" % m for m in mapping)))
    body += ["};", "", f"const AgeRange AGES[{len(ages)}] = {{"]
    for first, last, a_major, a_minor in ages:
        body.append("    {0x%04X, 0x%04X, %d, %d}," % (first, last, a_major, a_minor))
    body += ["};", "", "}  // namespace kest::base::unicode_tables", ""]

    with open(os.path.join(out_dir, "unicode_tables.h"), "w", encoding="utf-8") as f:
        f.write(header)
    with open(os.path.join(out_dir, "unicode_tables.cc"), "w", encoding="utf-8") as f:
        f.write("\n".join(body))
    print(
        f"unicode tables: Unicode {EXPECTED_VERSION}, {len(records)} records, shift {shift}, "
        f"{size} bytes of stages, {len(special)} special lowercasings, {len(ages)} age ranges"
    )


if __name__ == "__main__":
    main()
