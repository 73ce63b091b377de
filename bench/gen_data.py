#!/usr/bin/env python3
"""Writes benchmark inputs of N customer records.

  gen_data.py N out.json        a data file in the service's layout (about 450 bytes a record)
  gen_data.py N out.csv --csv   an import upload: a header and N rows of nine fields (about 500 bytes a row)
"""
import json
import sys


def write_data_file(count, out):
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


def write_upload_csv(count, out):
    with open(out, "w", encoding="utf-8") as f:
        f.write("Customer,Product,Version,Description,Solution,Type,Module,Status,Reporter\n")
        for i in range(count):
            f.write('Import customer %d Handels- und Vertriebsgesellschaft mbH,Product line %d Enterprise,'
                    '2.%d.%d,"Wants the nightly export split by region, with totals per quarter and a '
                    'separate sheet for each sales office (row %d); the current file is too large to open",'
                    '"Set up the regional export, checked the totals against the ledger and sent the '
                    'customer a sample of each sheet",Support,Reporting and analytics,In progress,'
                    'Agent %d of the second-level support team\n' % (i, i % 13, i % 7, i % 31, i, i % 40))


def main():
    count = int(sys.argv[1])
    out = sys.argv[2]
    if "--csv" in sys.argv[3:]:
        write_upload_csv(count, out)
    else:
        write_data_file(count, out)


if __name__ == "__main__":
    main()
