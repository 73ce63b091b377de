#!/usr/bin/env python3
"""Writes a data file of N customer records (about 450 bytes each) in the service's layout."""
import json
import sys


def main():
    count = int(sys.argv[1])
    out = sys.argv[2]
    parts = []
    for i in range(count):
        record = {
            "id": "%032x" % (0x4000_0000_0000_4000_8000_0000_0000_0000 + i),
            "createdAt": "2026-03-%02dT10:%02d:%02d.123456789+01:00" % (i % 28 + 1, i % 60, (i * 7) % 60),
            "customerName": "Customer %d GmbH & Co. KG" % i,
            "intendedProduct": "Product line %d" % (i % 17),
            "version": "%d.%d.%d" % (i % 5, i % 11, i % 23),
            "description": "Needs a <bulk> export of the quarterly figures, record %d, with attachments" % i,
            "solution": "Configured the export job and verified the output with the customer's team",
            "type": "Support",
            "module": "Reporting",
            "statusProgress": "In progress",
            "reporter": "Agent %d" % (i % 40),
        }
        lines = ["  {"]
        items = list(record.items())
        for j, (k, v) in enumerate(items):
            text = json.dumps(v, ensure_ascii=False).replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
            lines.append('    "%s": %s%s' % (k, text, "," if j + 1 < len(items) else ""))
        lines.append("  }")
        parts.append("\n".join(lines))
    doc = "[]" if not parts else "[\n" + ",\n".join(parts) + "\n]"
    with open(out, "w", encoding="utf-8") as f:
        f.write(doc)


if __name__ == "__main__":
    main()
